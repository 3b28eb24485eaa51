// Directory listings and the entries copied out of them.
#include <memory>
#include <string>

#include "binding/c/client_call.h"
#include "binding/c/handles.h"

using vireo_c::guarded;
using vireo_c::withClient;

extern "C" {

// The listing is made under the connection's lock. The accessors below take no lock and read what
// the handle already holds.
vireo_directory* vireo_directory_new(vireo_client* client, const char* path) {
  if (client == nullptr) return nullptr;
  return guarded<vireo_directory*>(nullptr, [&] {
    auto handle = std::make_unique<vireo_directory>();
    withClient(client, [&](vireo::Client& c) {
      if (path == nullptr)
        handle->listing = std::make_unique<vireo::Directory>(&c);
      else
        handle->listing = std::make_unique<vireo::Directory>(&c, path);
    });
    return handle.release();
  });
}

// Null is fine here, since delete ignores it.
void vireo_directory_delete(vireo_directory* directory) {
  vireo_c::guardedVoid([&] { delete directory; });
}

// A null handle gives 0, just as an empty directory does.
int vireo_directory_count(vireo_directory* directory) {
  if (directory == nullptr) return 0;
  return static_cast<int>(directory->listing->entries().size());
}

// The text belongs to the listing, so it must be copied if needed after vireo_directory_delete.
const char* vireo_directory_path(vireo_directory* directory) {
  if (directory == nullptr) return nullptr;
  return directory->listing->path().c_str();
}

// Of three entries, index 2 gives the last and 3 gives null. Negative indexes are refused before
// the cast to size_t, which would turn them into huge ones.
vireo_dirent* vireo_directory_entry(vireo_directory* directory, int index) {
  if (directory == nullptr || index < 0) return nullptr;
  const auto& entries = directory->listing->entries();
  if (static_cast<size_t>(index) >= entries.size()) return nullptr;
  return guarded<vireo_dirent*>(nullptr, [&] {
    auto entry = std::make_unique<vireo_dirent>();
    // Copied, so the entry outlives the directory; the caller releases it with
    // vireo_dirent_delete.
    entry->entry = entries[static_cast<size_t>(index)];
    return entry.release();
  });
}

// This text and the owner names below belong to the entry; copy them before deleting it.
const char* vireo_dirent_name(vireo_dirent* entry) {
  return entry == nullptr ? nullptr : entry->entry.name().c_str();
}

// As an int, a 32-bit mode with its top bit set comes out negative, so test its bits rather than
// its sign.
int vireo_dirent_mode(vireo_dirent* entry) {
  return entry == nullptr ? 0 : static_cast<int>(entry->entry.mode());
}

// Gives 0 for a null entry as well as for an empty file.
uint64_t vireo_dirent_size(vireo_dirent* entry) {
  return entry == nullptr ? 0 : entry->entry.size();
}

const char* vireo_dirent_uid(vireo_dirent* entry) {
  return entry == nullptr ? nullptr : entry->entry.uid().c_str();
}

const char* vireo_dirent_gid(vireo_dirent* entry) {
  return entry == nullptr ? nullptr : entry->entry.gid().c_str();
}

const char* vireo_dirent_muid(vireo_dirent* entry) {
  return entry == nullptr ? nullptr : entry->entry.muid().c_str();
}

uint32_t vireo_dirent_atime(vireo_dirent* entry) {
  return entry == nullptr ? 0 : entry->entry.atime();
}

uint32_t vireo_dirent_mtime(vireo_dirent* entry) {
  return entry == nullptr ? 0 : entry->entry.mtime();
}

// Path, version and type together make up the qid; each is returned on its own because C callers
// do not see the C++ struct.
uint64_t vireo_dirent_qid_path(vireo_dirent* entry) {
  return entry == nullptr ? 0 : entry->entry.qid().path;
}

uint32_t vireo_dirent_qid_version(vireo_dirent* entry) {
  return entry == nullptr ? 0 : entry->entry.qid().version;
}

int vireo_dirent_qid_type(vireo_dirent* entry) {
  return entry == nullptr ? 0 : entry->entry.qid().type;
}

int vireo_dirent_is_directory(vireo_dirent* entry) {
  return entry != nullptr && entry->entry.isDirectory() ? 1 : 0;
}

void vireo_dirent_delete(vireo_dirent* entry) {
  vireo_c::guardedVoid([&] { delete entry; });
}

}  // extern "C"
