// One thread waits on ep0, the finished transfers and the stop request.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gadget/aio_port.h"
#include "gadget/descriptors.h"
#include "gadget/gadget.h"

namespace gadget {

namespace {

// Takes its text from errno, so call it right after the failing call, before anything else can
// change errno.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Closes its descriptor at scope exit; a negative value means nothing to close. Copying is deleted
// so that no descriptor is closed twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sends the block in a single write, and a short count fails just as -1 does.
bool writeWhole(int fd, const std::vector<uint8_t>& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

GadgetStop::GadgetStop() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

GadgetStop::~GadgetStop() {
  if (fd_ >= 0) close(fd_);
}

// Adds one to the event counter, which makes the descriptor readable. The serve loop polls it
// without reading it, so a request made before the loop starts still ends it.
void GadgetStop::request() const {
  const uint64_t one = 1;
  ssize_t ignored = write(fd_, &one, sizeof one);
  (void)ignored;
}

int serveFunctionFs(orlop::StyxServer& server, const std::string& directory,
                    const GadgetStop& stop, const ServeOptions& options, std::string& error) {
  if (!stop.valid()) {
    error = "cannot make the stop event";
    return -1;
  }
  FileDescriptor ep0(open((directory + "/ep0").c_str(), O_RDWR | O_CLOEXEC));
  if (ep0.get() < 0) {
    error = failure("cannot open " + directory + "/ep0");
    return -1;
  }
  // FunctionFS wants descriptors first, then strings; the endpoint files exist only after both are
  // accepted.
  if (!writeWhole(ep0.get(), functionFsDescriptors()) ||
      !writeWhole(ep0.get(), functionFsStrings(options.interfaceName))) {
    error = failure("FunctionFS refused the descriptors on " + directory + "/ep0");
    return -1;
  }
  // Non-blocking, so that a transfer started on an endpoint that was just
  // disabled fails at once instead of waiting for the next enable.
  FileDescriptor in(open((directory + "/ep1").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  FileDescriptor out(open((directory + "/ep2").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0 || out.get() < 0) {
    error = failure("cannot open the endpoints in " + directory);
    return -1;
  }
  // From here on, reading events must not block, or finished transfers and the stop request would
  // go unnoticed.
  if (fcntl(ep0.get(), F_SETFL, O_NONBLOCK) < 0) {
    error = failure("cannot make ep0 non-blocking");
    return -1;
  }

  AioEndpointPort port(ep0.get(), in.get(), out.get());
  if (port.open(error) != 0) return -1;
  // Declared after the port it refers to, so it is destroyed first.
  GadgetCarrier carrier(server, port, options.log);
  if (options.ready && !options.ready(error)) return -1;

  int outcome = 0;
  pollfd waits[] = {{ep0.get(), POLLIN, 0}, {port.completionFd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  for (;;) {
    if (poll(waits, 3, -1) < 0) {
      if (errno == EINTR) continue;
      error = failure("poll");
      outcome = -1;
      break;
    }
    // Stop wins over anything else that is ready in the same wake-up.
    if (waits[2].revents != 0) break;
    if (waits[1].revents != 0) port.reap(carrier);
    if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      error = "ep0 of " + directory + " went away";
      outcome = -1;
      break;
    }
    if (waits[0].revents != 0) {
      const int result = handleFunctionFsEvents(ep0.get(), carrier);
      if (result != 0) {
        // The result is a negated errno, such as -EBADF, so it is flipped for failure() to read.
        errno = -result;
        error = failure("cannot read the events of " + directory + "/ep0");
        outcome = -1;
        break;
      }
    }
  }
  // Runs after an error as well as a stop, while carrier and port still exist, but not when setup
  // or ready failed.
  if (options.stopping) options.stopping();
  return outcome;
}

}  // namespace gadget
