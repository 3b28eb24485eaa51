// The lamp served on a pseudo-terminal, as a firmware would serve it on its
// UART: a stream carrier frames the bytes, orlop answers. Prints the
// terminal's path, then serves until the line hangs up or a time limit.
//   lamp-host [SECONDS]
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "device.h"
#include "server/stream_carrier.h"

namespace {

int line = -1;

int sendOnLine(void*, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(line, bytes, length);
    if (n <= 0) return 1;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

uint32_t milliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? strtol(argv[1], nullptr, 10) : 60;
  line = posix_openpt(O_RDWR | O_NOCTTY);
  if (line < 0 || grantpt(line) != 0 || unlockpt(line) != 0) return 1;
  termios raw;
  tcgetattr(line, &raw);
  cfmakeraw(&raw);
  tcsetattr(line, TCSANOW, &raw);

  static uint8_t frame[1024];
  orlop::StyxServer server;
  orlop::StreamCarrier carrier;
  Lamp lamp;
  if (orlop::carrierInit(&carrier, &server, frame, sizeof frame, sendOnLine, nullptr) != 0 ||
      orlop::serverInit(&server, nullptr, orlop::carrierSink, &carrier) != 0 ||
      !buildLamp(&server, &lamp)) {
    return 1;
  }
  std::printf("%s\n", ptsname(line));
  std::fflush(stdout);

  const uint32_t end = milliseconds() + static_cast<uint32_t>(seconds * 1000);
  uint8_t chunk[256];
  while (static_cast<int32_t>(end - milliseconds()) > 0) {
    pollfd p = {line, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(line, chunk, sizeof chunk);
    if (n > 0) orlop::carrierInput(&carrier, chunk, static_cast<size_t>(n), milliseconds());
  }
  orlop::serverRelease(&server);
  return 0;
}
