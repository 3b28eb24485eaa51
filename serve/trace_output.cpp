#include "serve/trace_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

TraceOutput::TraceOutput(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    fd_ = fd;
    socket_ = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // With no description of its own, nothing could be written without
    // risking a wait: such lines are dropped.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    owned_ = fd_ >= 0;
  } else {
    fd_ = fd;
  }
}

TraceOutput::~TraceOutput() {
  if (owned_) ::close(fd_);
}

bool TraceOutput::write(const char* line, size_t length) {
  if (fd_ < 0) return false;
  if (socket_) return ::send(fd_, line, length, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(length);
  // A reader that has gone would raise SIGPIPE: hold it back, and take
  // away the one this write raised, leaving one that was pending before.
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd_, line, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !wasPending) {
    const timespec now = {0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return n == ssize_t(length);
}

void TraceOutput::sink(void* context, const char* line, size_t length) {
  static_cast<TraceOutput*>(context)->write(line, length);
}
