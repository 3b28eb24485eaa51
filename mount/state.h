// What the serving threads share: the client, its lock and the options.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse.h>

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "client/vireo.h"
#include "mount/link.h"
#include "mount/mount.h"

namespace wicket_mount {

struct Open;
struct Listing;

struct Mount::State {
  vireo::Connection* connection = nullptr;
  Options options;
  std::string mountpoint;
  std::mutex ownLock;  // when the caller gave no hold
  std::unique_ptr<vireo::Client> client;
  std::unique_ptr<Link> link;
  // What the kernel holds open, so that what it never released by the
  // unmount (the mount went first, or the process holding it was cut off)
  // is freed all the same.
  std::mutex heldLock;
  std::set<Open*> opens;
  std::set<Listing*> listings;
  // Of the session, fixed once it began.
  uint32_t maxRead = 0;
  uint32_t maxWrite = 0;
  uid_t uid = 0;
  gid_t gid = 0;

  struct fuse* fuse = nullptr;
  std::thread loop;
  std::mutex doneLock;
  std::condition_variable doneSignal;
  bool done = false;
  bool unmounted = false;
  bool abandoned = false;  // still serving past its unmount

  std::unique_lock<std::mutex> hold() {
    return options.hold ? options.hold() : std::unique_lock<std::mutex>(ownLock);
  }
};

// Frees the open files and listings still held once serving has ended;
// their fids are clunked under the connection's lock.
void dropLeftovers(Mount::State& s);

// The FUSE operations, each answering through the client in its State.
const struct fuse_operations& operations();

// The State of the request being served.
inline Mount::State& current() {
  return *static_cast<Mount::State*>(fuse_get_context()->private_data);
}

}  // namespace wicket_mount
