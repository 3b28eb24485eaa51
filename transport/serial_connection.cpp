// Raw termios rather than a serial-port library: the transport needs only
// open, raw mode, a speed and poll(), which POSIX gives on every system the
// other transports run on, and its waits then work as the socket's do.
#include "transport/serial_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "client/vireo.h"
#include "transport/socket_address.h"
#include "transport/socket_wait.h"

using sockets::Clock;

namespace {

struct Speed {
  uint32_t baud;
  speed_t code;
};

const Speed SPEEDS[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},
#ifdef B460800
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000},
#endif
};

bool speedCode(uint32_t baud, speed_t* code) {
  for (const Speed& s : SPEEDS) {
    if (s.baud == baud) {
      *code = s.code;
      return true;
    }
  }
  return false;
}

}  // namespace

SerialConnection::SerialConnection(const std::string& path, uint32_t baud, int timeoutMs)
    : StreamConnection(path, timeoutMs > 0 ? timeoutMs : DEFAULT_TIMEOUT_MS), baud_(baud) {
  openLine(path);
  try {
    msize_ = vireo::startSession(*this, REQUESTED_MSIZE);
  } catch (const vireo::NotConnectedError&) {
    closeDescriptor();
    throw vireo::Error(path + " closed before answering Tversion", -1);
  } catch (const vireo::Error& e) {
    closeDescriptor();
    // A silent line most likely has nothing serving Styx on it.
    if (e.message().compare(0, 9, "timed out") == 0) {
      throw vireo::Error("no answer to Tversion on " + path + ": " + e.message(), -1);
    }
    throw;
  }
}

void SerialConnection::openLine(const std::string& path) {
  speed_t speed;
  if (!speedCode(baud_, &speed)) {
    throw vireo::Error("cannot use baud rate " + std::to_string(baud_) + " on " + path, -1);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw vireo::Error("cannot open " + path + ": " + sockets::errorText(errno), -1);
  auto fail = [&](const std::string& why) {
    ::close(fd);
    throw vireo::Error(why, -1);
  };
  if (!::isatty(fd)) fail(path + " is not a serial line");
  // Two clients interleaving requests on one line would corrupt both.
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    fail(errno == EWOULDBLOCK ? path + " is in use by another connection"
                              : "cannot lock " + path + ": " + sockets::errorText(errno));
  }
  termios mode{};
  if (::tcgetattr(fd, &mode) < 0) fail("cannot read the settings of " + path + ": " + sockets::errorText(errno));
  ::cfmakeraw(&mode);
  mode.c_cflag |= CLOCAL | CREAD;
  mode.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With VMIN 0 an empty line would read as the end of the stream; with 1
  // it reads as EAGAIN, and only a hang-up ends it.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (::cfsetispeed(&mode, speed) < 0 || ::cfsetospeed(&mode, speed) < 0 ||
      ::tcsetattr(fd, TCSANOW, &mode) < 0) {
    fail("cannot set " + path + " to " + std::to_string(baud_) + " baud: " + sockets::errorText(errno));
  }
  ::tcflush(fd, TCIOFLUSH);
  fd_ = fd;
}

// Reads and drops until the line has been silent for QUIET_MS, so that
// nothing sent before (a reply nobody waits for, a device's start-up
// noise) is taken for the answer to the next request.
void SerialConnection::settle() {
  const auto giveUp = Clock::now() + std::chrono::milliseconds(timeoutMs());
  uint8_t scratch[512];
  for (;;) {
    const auto quietUntil = Clock::now() + std::chrono::milliseconds(QUIET_MS);
    const int events = sockets::waitUntil(fd_, POLLIN, std::min(quietUntil, giveUp));
    if (events < 0) lose("cannot wait for " + name() + ": " + sockets::errorText(errno));
    if (events == 0) {
      if (Clock::now() >= quietUntil) break;
      lose(name() + " never went quiet: something keeps sending on the line");
    }
    ssize_t n = readSome(scratch, sizeof scratch);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) lost();
    if ((events & (POLLHUP | POLLERR)) != 0 && n <= 0) lost();
  }
  stale_ = false;
}

void SerialConnection::transmit(std::string& bytes, uint32_t& count) {
  if (fd_ < 0) throw vireo::NotConnectedError();
  if (stale_) {
    forgetReply();
    settle();
  }
  StreamConnection::transmit(bytes, count);
}

void SerialConnection::outOfStep() {
  stale_ = true;
  forgetReply();
}

ssize_t SerialConnection::readSome(uint8_t* into, size_t length) { return ::read(fd_, into, length); }

ssize_t SerialConnection::writeSome(const uint8_t* bytes, size_t length) {
  return ::write(fd_, bytes, length);
}
