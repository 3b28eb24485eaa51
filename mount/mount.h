// wicket_mount: a device's tree as a directory of the host, through FUSE.
// Every request is served by a vireo client on the caller's connection,
// each one under the connection's lock, so the connection may be used by
// others while it is mounted. File contents go past the kernel's page
// cache (a device file's length is rarely what a read gives) and
// attributes are cached for at most Options::attrTimeout.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/connection.h"

namespace wicket_mount {

struct Options {
  bool readOnly = false;
  bool allowOther = false;
  // Owners as the device names them are not users of this host; by
  // default every file is the mounting user's.
  bool ownersAsServed = false;
  double attrTimeout = 1.0;
  // Further FUSE -o options, passed through as given.
  std::vector<std::string> fuseOptions;
  // The errno for a failure's text; null gives EIO for every failure.
  std::function<int(const std::string& message)> errnoOf;
  // Takes the connection's lock; null uses a lock of the mount's own.
  std::function<std::unique_lock<std::mutex>()> hold;
};

class Mount {
 public:
  // Attaches, mounts at mountpoint and serves from threads of its own.
  // Throws vireo::Error when the point is already mounted, cannot be
  // mounted, or the device cannot be attached.
  Mount(vireo::Connection& connection, const std::string& mountpoint, Options options);
  // Unmounts, if still mounted, and waits for the serving threads.
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Idempotent; returns once the serving threads have ended.
  void unmount();
  // Waits at most timeoutSeconds (forever when negative) for the mount to
  // end, by unmount() or from outside (fusermount3 -u); true once ended.
  bool wait(double timeoutSeconds);
  bool mounted() const;
  const std::string& mountpoint() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// True on a thread serving a mount whose current request the kernel has
// interrupted (the caller got a signal): multi-message operations ask it
// between messages.
bool requestInterrupted();

}  // namespace wicket_mount
