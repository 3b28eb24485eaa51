// What every FUSE operation shares: running under the connection's lock
// with failures turned into errno values, and a device's entry as the
// kernel's attributes.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mount/link.h"
#include "mount/state.h"

namespace wicket_mount {

// True on a thread while it serves a request.
extern thread_local bool serving;

struct Serving {
  Serving() { serving = true; }
  ~Serving() { serving = false; }
};

// An open file: the fid it was opened on. A number the mount drew itself
// goes back once the fid is clunked.
struct Open {
  vireo::Client* client = nullptr;
  uint32_t drawn = 0;
  std::unique_ptr<vireo::Fid> fid;
  Open() = default;
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  ~Open() {
    fid.reset();
    if (drawn != 0) client->releaseFid(drawn);
  }
};

// An open directory: its entries as read when the listing began, so that
// the kernel's pieces of one listing agree and the device is asked once.
struct Listing {
  std::vector<vireo::Dirent> entries;
};

// Records an open file as the kernel's; false when out of memory.
bool holdOpen(Mount::State& s, Open* open);
void releaseOpen(Mount::State& s, Open* open);

inline Open& openOf(const fuse_file_info* fi) { return *reinterpret_cast<Open*>(fi->fh); }

// Runs operation on the client under the connection's lock; a failure
// becomes the errno its text names, named after the lock is given back
// (naming it may need the interpreter), and a lost device EIO.
template <class Operation>
int serve(Operation&& operation) {
  Mount::State& s = current();
  const Serving mark;
  std::string message;
  bool lost = false;
  try {
    std::unique_lock<std::mutex> hold = s.hold();
    try {
      if (!s.client) return -EIO;
      return operation(s, *s.client);
    } catch (const vireo::Error& error) {
      message = error.message();
      lost = !s.connection->isConnected();
    }
  } catch (const vireo::Error& error) {  // the lock itself was refused
    message = error.message();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (const std::exception&) {
    return -EIO;  // nothing may unwind into libfuse's threads
  }
  if (lost) return -EIO;
  const int number = s.options.errnoOf ? s.options.errnoOf(message) : EIO;
  return -(number > 0 ? number : EIO);
}

void fill(const Mount::State& s, const vireo::Dirent& d, struct stat* st);
std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);
struct Changes;
// Applies changes to the open file, or to the one at path.
void change(vireo::Client& client, const char* path, const fuse_file_info* fi,
            const Changes& changes);
vireo::Dirent entryOf(vireo::Client& client, const char* path, const fuse_file_info* fi);
// The errno of a failed read or write, named without any lock held.
int failure(const Mount::State& s, const Link::Request& r);

}  // namespace wicket_mount
