// Directory listings.
#include <algorithm>
#include <new>
#include <vector>

#include "mount/ops.h"
#include "mount/serving.h"

namespace wicket_mount {

namespace ops {

// Stores an empty Listing's address in fi->fh, where readdir and releasedir find it. The device is
// not asked for anything until readdir starts at offset 0.
int opendir(const char*, fuse_file_info* fi) {
  Mount::State& s = current();
  Listing* listing = new (std::nothrow) Listing;
  if (listing == nullptr) return -ENOMEM;
  try {
    std::lock_guard<std::mutex> hold(s.heldLock);
    s.listings.insert(listing);
  } catch (const std::bad_alloc&) {
    // The insertion failed, so nothing else refers to the listing and it is freed here.
    delete listing;
    return -ENOMEM;
  }
  fi->fh = reinterpret_cast<uint64_t>(listing);
  return 0;
}

int releasedir(const char*, fuse_file_info* fi) {
  Mount::State& s = current();
  Listing* listing = reinterpret_cast<Listing*>(fi->fh);
  fi->fh = 0;
  {
    std::lock_guard<std::mutex> hold(s.heldLock);
    // Removed before the delete, so that s.listings never holds a freed pointer.
    s.listings.erase(listing);
  }
  delete listing;
  return 0;
}

// Offsets: 0 ".", 1 "..", then the entries; each filled entry names the
// offset of the next. With attributes, so that ls -l asks nothing more.
int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
            fuse_file_info* fi, fuse_readdir_flags flags) {
  Listing& listing = *reinterpret_cast<Listing*>(fi->fh);
  if (offset == 0) {  // a listing begins (again, after rewinddir)
    // Later offsets read the saved entries, so a listing spread over several calls stays
    // consistent if the directory changes in between.
    const int failed = serve([&](Mount::State&, vireo::Client& client) {
      vireo::Directory directory(&client, path);
      listing.entries = directory.entries();
      return 0;
    });
    if (failed != 0) return failed;
  }
  Mount::State& s = current();
  const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
  const auto none = static_cast<fuse_fill_dir_flags>(0);
  struct stat st;
  for (off_t at = std::max<off_t>(offset, 0);; ++at) {
    if (at < 2) {
      if (filler(buf, at == 0 ? "." : "..", nullptr, at + 1, none) != 0) break;
      continue;
    }
    // With three entries, offsets 2, 3 and 4 give indexes 0, 1 and 2, and offset 5 ends the
    // listing.
    const size_t index = static_cast<size_t>(at - 2);
    if (index >= listing.entries.size()) break;
    const vireo::Dirent& entry = listing.entries[index];
    fill(s, entry, &st);
    // Nonzero means the buffer is full and this entry was not added; the next call resumes at its
    // offset, which the previous entry named.
    if (filler(buf, entry.name().c_str(), &st, at + 1, plus ? FUSE_FILL_DIR_PLUS : none) != 0)
      break;
  }
  return 0;
}

}  // namespace ops
}  // namespace wicket_mount
