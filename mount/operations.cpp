// The FUSE operation table: attributes and changes to the tree here, open
// files and listings in files.cpp and listing.cpp.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "mount/ops.h"
#include "mount/requests.h"
#include "mount/serving.h"
#include "wire/styx.h"

namespace wicket_mount {
namespace {

void* init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  Mount::State& s = current();
  // A device file's length says nothing of what a read gives, and its
  // contents change under the kernel: no page cache, and attributes only
  // briefly.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->attr_timeout = s.options.attrTimeout;
  cfg->entry_timeout = s.options.attrTimeout;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;  // devices have no hidden files to rename into
  cfg->use_ino = 0;
  // "> file" opens with OTRUNC rather than setting the length first,
  // which device files refuse.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  // A listing carries every entry's attributes: always hand them over with
  // it, so that ls -l asks nothing more of the device.
  if (conn->capable & FUSE_CAP_READDIRPLUS) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  }
  return &s;
}

int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return serve([&](Mount::State& s, vireo::Client& client) {
    fill(s, entryOf(client, path, fi), st);
    return 0;
  });
}

int truncate(const char* path, off_t length, fuse_file_info* fi) {
  if (length < 0) return -EINVAL;
  return serve([&](Mount::State&, vireo::Client& client) {
    Changes changes;
    changes.setLength = true;
    changes.length = static_cast<uint64_t>(length);
    change(client, path, fi, changes);
    return 0;
  });
}

int chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return serve([&](Mount::State&, vireo::Client& client) {
    Changes changes;
    changes.setMode = true;
    // The mode's kind bits (directory, append-only, ...) stay as served.
    changes.mode = (entryOf(client, path, fi).mode() & ~0777u) | (mode & 0777);
    change(client, path, fi, changes);
    return 0;
  });
}

int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  struct stat st;
  const int failed = getattr(path, &st, fi);
  if (failed != 0) return failed;
  // Styx owners are names the host does not share: only "no change" holds.
  const bool same = (uid == static_cast<uid_t>(-1) || uid == st.st_uid) &&
                    (gid == static_cast<gid_t>(-1) || gid == st.st_gid);
  return same ? 0 : -EPERM;
}

int utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (tv != nullptr && tv[1].tv_nsec == UTIME_OMIT) return 0;
  return serve([&](Mount::State&, vireo::Client& client) {
    Changes changes;
    changes.setMtime = true;
    const time_t when =
        tv == nullptr || tv[1].tv_nsec == UTIME_NOW ? std::time(nullptr) : tv[1].tv_sec;
    changes.mtime = static_cast<uint32_t>(when);
    change(client, path, fi, changes);
    return 0;
  });
}

int rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  // Styx renames within a directory only; mv copies across.
  if (parentOf(from) != parentOf(to)) return -EXDEV;
  return serve([&](Mount::State&, vireo::Client& client) {
    Changes changes;
    changes.name = nameOf(to);
    change(client, from, nullptr, changes);
    return 0;
  });
}

int mkdir(const char* path, mode_t mode) {
  return serve([&](Mount::State&, vireo::Client& client) {
    vireo::Fid parent(&client, parentOf(path));
    wicket_mount::create(client, parent.fid(), nameOf(path), styx::DMDIR | (mode & 0777),
                         styx::OREAD);
    return 0;
  });
}

int removeEntry(const char* path) {
  return serve([&](Mount::State&, vireo::Client& client) {
    vireo::Fid fid(&client, path);
    wicket_mount::remove(client, fid.fid());
    return 0;
  });
}

int unlink(const char* path) { return removeEntry(path); }
int rmdir(const char* path) { return removeEntry(path); }

int statfs(const char*, struct statvfs* st) {
  // Styx has no such question; a device's room is unknown.
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_namemax = 255;
  return 0;
}


struct fuse_operations make() {
  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = init;
  ops.getattr = getattr;
  ops.opendir = ops::opendir;
  ops.readdir = ops::readdir;
  ops.releasedir = ops::releasedir;
  ops.open = ops::open;
  ops.create = ops::create;
  ops.release = ops::release;
  ops.read = ops::read;
  ops.write = ops::write;
  ops.truncate = truncate;
  ops.chmod = chmod;
  ops.chown = chown;
  ops.utimens = utimens;
  ops.rename = rename;
  ops.mkdir = mkdir;
  ops.unlink = unlink;
  ops.rmdir = rmdir;
  ops.statfs = statfs;
  // No flush or fsync: nothing is held back to push out, and without them
  // the kernel stops asking at every close.
  return ops;
}

}  // namespace

const struct fuse_operations& operations() {
  static const struct fuse_operations ops = make();
  return ops;
}

}  // namespace wicket_mount
