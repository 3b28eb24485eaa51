/*
 * Turns an absolute deadline into poll() time-outs and sets descriptor flags. waitUntil works out
 * the remaining time anew on each pass, so signals do not stretch the wait; a deadline already
 * past still gets one poll with time-out 0.
 */
#include "transport/socket_wait.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <climits>

namespace sockets {

int millisecondsUntil(Clock::time_point deadline) {
  auto now = Clock::now();
  if (deadline <= now) return 0;
  // Round up so that a wait never ends just before its deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int waitUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, millisecondsUntil(deadline));
    if (rc > 0) return p.revents;
    if (rc == 0) {
      // A time-out clipped to INT_MAX can run out early, so the clock decides.
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

bool makeNonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace sockets
