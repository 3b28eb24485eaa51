// Mounts behind C handles. Without libfuse3 every mount fails, saying so.
#include "binding/c/vireo_c_mount.h"

#include <memory>
#include <string>
#include <vector>

#include "binding/c/handles.h"

#ifdef WICKET_HAVE_MOUNT
#include "mount/mount.h"

// The order of the members matters: mount is declared last and so destroyed first, while the
// connection it refers to still exists.
struct vireo_mount {
  std::shared_ptr<vireo_c::SharedConnection> connection;
  std::unique_ptr<wicket_mount::Mount> mount;
};
#else
// Left empty, but defined, so that vireo_mount_delete has a complete type to delete.
struct vireo_mount {};
#endif

extern "C" {

#ifdef WICKET_HAVE_MOUNT

int vireo_mount_available(void) { return 1; }

vireo_mount* vireo_mount_new(vireo_connection* connection, const char* path,
                             const vireo_mount_options* options) {
  if (connection == nullptr || path == nullptr) {
    // Not thrown, because no guarded() stands around this line and an exception must not reach a C
    // caller.
    vireo::Error("not connected", -1);
    return nullptr;
  }
  return vireo_c::guarded<vireo_mount*>(nullptr, [&] {
    std::unique_ptr<vireo_mount> made(new vireo_mount);
    made->connection = connection->shared;
    if (made->connection->closed()) throw vireo::NotConnectedError();
    wicket_mount::Options settings;
    if (options != nullptr) {
      settings.readOnly = options->read_only != 0;
      settings.allowOther = options->allow_other != 0;
      settings.ownersAsServed = options->owners_as_served != 0;
      // A negative timeout keeps the default from Options, while 0 is passed on as a real value.
      if (options->attr_timeout >= 0) settings.attrTimeout = options->attr_timeout;
      for (size_t i = 0; i < options->fuse_option_count; ++i) {
        settings.fuseOptions.emplace_back(options->fuse_options[i]);
      }
      if (options->errno_of != nullptr) {
        // The function and its context are copied out, so the options struct may go once this call
        // returns. Whatever the context points to must last as long as the mount can call back.
        vireo_errno_of errnoOf = options->errno_of;
        void* context = options->errno_context;
        settings.errnoOf = [errnoOf, context](const std::string& message) {
          return errnoOf(message.c_str(), context);
        };
      }
    }
    vireo_c::SharedConnection* raw = made->connection.get();
    // Lets the mount take the same lock as the other handles on this connection. A plain pointer
    // is enough, as made keeps the connection alive.
    settings.hold = [raw] { return raw->hold(); };
    made->mount.reset(new wicket_mount::Mount(*raw, path, std::move(settings)));
    return made.release();
  });
}

// A null mount counts as one that has already ended and gives 1.
int vireo_mount_wait(vireo_mount* mount, double timeout) {
  if (mount == nullptr) return 1;
  return mount->mount->wait(timeout) ? 1 : 0;
}

int vireo_mount_mounted(const vireo_mount* mount) {
  return mount != nullptr && mount->mount->mounted() ? 1 : 0;
}

// The text belongs to the mount and goes with it.
const char* vireo_mount_path(const vireo_mount* mount) {
  return mount == nullptr ? nullptr : mount->mount->mountpoint().c_str();
}

// Only unmounts; the handle stays valid and still needs vireo_mount_delete.
void vireo_mount_unmount(vireo_mount* mount) {
  if (mount != nullptr) vireo_c::guardedVoid([&] { mount->mount->unmount(); });
}

// Unmounts first, under guardedVoid, so that a failure there does not keep the handle from being
// freed.
void vireo_mount_delete(vireo_mount* mount) {
  if (mount == nullptr) return;
  vireo_mount_unmount(mount);
  delete mount;
}

#else

int vireo_mount_available(void) { return 0; }

// Gives no handle in this build, so the functions below answer as they would for a null mount.
vireo_mount* vireo_mount_new(vireo_connection*, const char*, const vireo_mount_options*) {
  vireo::Error("wicket was built without FUSE: mounting needs libfuse3 at build time", -1);
  return nullptr;
}

int vireo_mount_wait(vireo_mount*, double) { return 1; }
int vireo_mount_mounted(const vireo_mount*) { return 0; }
const char* vireo_mount_path(const vireo_mount*) { return nullptr; }
void vireo_mount_unmount(vireo_mount*) {}
void vireo_mount_delete(vireo_mount* mount) { delete mount; }

#endif

}  // extern "C"
