/*
 * Does the work the FUSE operations share: turning a device entry into a struct stat, applying
 * changes through an open fid or a path, mapping failures to negative errno values and tracking
 * open files. holdOpen and releaseOpen bracket an open file's time in the State, and dropLeftovers
 * frees what is still listed after serving. heldLock covers the sets, while talk to the device
 * needs the connection's lock.
 */
#include "mount/serving.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mount/requests.h"

namespace wicket_mount {

thread_local bool serving = false;

namespace {

uid_t userOf(const Mount::State& s, const std::string& name) {
  if (!s.options.ownersAsServed) return s.uid;
  struct passwd entry;
  struct passwd* found = nullptr;
  char area[1024];
  // An unknown name, a failed lookup or an entry too large for area all end at the overflow id
  // below.
  if (getpwnam_r(name.c_str(), &entry, area, sizeof area, &found) == 0 && found != nullptr) {
    return found->pw_uid;
  }
  return 65534;  // the kernel's overflow id, as for any unknown owner
}

gid_t groupOf(const Mount::State& s, const std::string& name) {
  if (!s.options.ownersAsServed) return s.gid;
  struct group entry;
  struct group* found = nullptr;
  char area[1024];
  if (getgrnam_r(name.c_str(), &entry, area, sizeof area, &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  return 65534;
}

}  // namespace

void fill(const Mount::State& s, const vireo::Dirent& d, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  const bool directory = d.isDirectory();
  st->st_mode = (directory ? S_IFDIR : S_IFREG) | (d.mode() & 0777);
  st->st_nlink = directory ? 2 : 1;
  st->st_uid = userOf(s, d.uid());
  st->st_gid = groupOf(s, d.gid());
  // Sizes beyond a signed 64-bit off_t are capped instead of turning negative.
  st->st_size = static_cast<off_t>(std::min<uint64_t>(d.size(), INT64_MAX));
  st->st_blksize = 4096;
  // Rounded up to 512-byte units: 512 bytes take 1 block, 513 take 2.
  st->st_blocks = static_cast<blkcnt_t>((d.size() + 511) / 512);
  st->st_atime = d.atime();
  st->st_mtime = d.mtime();
  st->st_ctime = d.mtime();
  st->st_ino = d.qid().path;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a/b" gives "/a", while "/a" and a path without a slash both give "/".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void change(vireo::Client& client, const char* path, const fuse_file_info* fi,
            const Changes& changes) {
  if (fi != nullptr && fi->fh != 0) {
    wstat(client, openOf(fi).fid->fid(), changes);
    return;
  }
  vireo::Fid fid(&client, path);
  wstat(client, fid.fid(), changes);
}

vireo::Dirent entryOf(vireo::Client& client, const char* path, const fuse_file_info* fi) {
  if (fi != nullptr && fi->fh != 0) return openOf(fi).fid->stat();
  return client.stat(std::string(path));
}

int failure(const Mount::State& s, const Link::Request& r) {
  if (r.interrupted) return -EINTR;
  if (r.lost) return -EIO;
  const int number = s.options.errnoOf ? s.options.errnoOf(r.error) : EIO;
  return -(number > 0 ? number : EIO);
}

bool holdOpen(Mount::State& s, Open* open) {
  try {
    std::lock_guard<std::mutex> hold(s.heldLock);
    s.opens.insert(open);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void releaseOpen(Mount::State& s, Open* open) {
  std::lock_guard<std::mutex> hold(s.heldLock);
  s.opens.erase(open);
}

void dropLeftovers(Mount::State& s) {
  std::set<Open*> opens;
  std::set<Listing*> listings;
  {
    // Both sets are emptied under heldLock but freed after it is released, so it is not held while
    // waiting for the connection's lock.
    std::lock_guard<std::mutex> hold(s.heldLock);
    opens.swap(s.opens);
    listings.swap(s.listings);
  }
  for (Listing* listing : listings) delete listing;
  // Listings hold no fid, so without open files the connection's lock is not needed.
  if (opens.empty()) return;
  try {
    std::unique_lock<std::mutex> hold = s.hold();
    for (Open* open : opens) delete open;  // Fid clunks, ignoring failures
  } catch (const vireo::Error&) {
    // In a child after fork: the fids are the parent's to clunk.
  }
}

// fuse_interrupted looks at the calling thread's own request, so it is asked only on a thread that
// Serving has marked.
bool requestInterrupted() { return serving && fuse_interrupted() != 0; }

}  // namespace wicket_mount
