// Waiting on one socket with a deadline, for blocking-style I/O over
// nonblocking descriptors: every wait ends at the deadline.
#pragma once

#include <chrono>

namespace sockets {

using Clock = std::chrono::steady_clock;

// poll() for events on fd until the deadline, restarting after signals.
// Returns the events seen (POLLHUP and POLLERR included), 0 at the deadline,
// -1 on a poll failure (errno set).
int waitUntil(int fd, short events, Clock::time_point deadline);

// Milliseconds from now to the deadline, clipped to [0, INT_MAX].
int millisecondsUntil(Clock::time_point deadline);

// Sets O_NONBLOCK and FD_CLOEXEC; false on failure.
bool makeNonblocking(int fd);

}  // namespace sockets
