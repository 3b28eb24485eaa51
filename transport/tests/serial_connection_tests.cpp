// SerialConnection against a test device behind a stream carrier on the
// other end of a pseudo-terminal, served on a thread of its own: what the
// firmware does on its UART, without the emulator. Faults on the line are
// injected on the device's end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/vireo.h"
#include "server/stream_carrier.h"
#include "server/testdevice/testdevice.h"
#include "transport/serial_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

// Only differences between these values mean anything: the count is cut to 32 bits and wraps after
// about 49 days.
uint32_t nowMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   Clock::now().time_since_epoch())
                                   .count());
}

// The device end of a pseudo-terminal: a test device behind a carrier with
// a 1024-byte frame, as on the firmware.
class LineDevice {
 public:
  LineDevice() {
    char name[64];
    termios raw{};
    // Raw mode keeps the terminal layer from echoing requests back, turning line ends into others
    // or acting on control bytes, each of which would damage binary messages.
    cfmakeraw(&raw);
    EXPECT_EQ(openpty(&master_, &slave_, name, &raw, nullptr), 0);
    path_ = name;
    // The device's end must not block in a write, because send runs with lock_ held; a full line
    // gives EAGAIN instead and send waits in short steps.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // The carrier comes before the device, because the device is built with the carrier as the
    // sink for its replies.
    EXPECT_EQ(orlop::carrierInit(&carrier_, &server_, frame_, sizeof frame_, send, this), 0);
    EXPECT_EQ(orlop::buildTestDevice(server_, orlop::carrierSink, &carrier_), &server_);
    // Started last, when everything serve uses is in place.
    thread_ = std::thread([this] { serve(); });
  }
  ~LineDevice() {
    // The thread must have ended before the server is released and the descriptors are closed, as
    // it uses both. It notices the flag within one poll of 20 ms.
    stop_ = true;
    thread_.join();
    orlop::serverRelease(&server_);
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }
  // The carrier and the thread both hold this object's address, so a copy would leave them working
  // on the first one.
  LineDevice(const LineDevice&) = delete;
  LineDevice& operator=(const LineDevice&) = delete;

  const std::string& path() const { return path_; }
  // Bytes the device sends of its own, as noise or a stale reply would.
  void emit(const std::string& bytes) {
    // Keeps these bytes from landing in the middle of a reply that the serving thread is writing.
    std::lock_guard<std::mutex> hold(lock_);
    (void)!::write(master_, bytes.data(), bytes.size());
  }
  // The device stops answering (requests are read and dropped) or answers again.
  void mute(bool muted) { muted_ = muted; }
  // A reset: the device is built again, forgetting its session and fids.
  void reset() {
    // The lock waits for the serving thread to finish its current input, so the device is not
    // rebuilt while a request is being handled.
    std::lock_guard<std::mutex> hold(lock_);
    orlop::carrierReset(&carrier_);
    orlop::buildTestDevice(server_, orlop::carrierSink, &carrier_);
  }
  // The line goes away, as when a USB serial adapter is pulled.
  void hangUp() {
    std::lock_guard<std::mutex> hold(lock_);
    ::close(master_);
    // Marks the line as gone, so that serve ends its loop and the destructor does not close the
    // descriptor twice.
    master_ = -1;
  }

 private:
  // Writes a whole reply through a non-blocking descriptor: a partial write goes on from where it
  // stopped, and a full line waits up to 100 ms for room and tries again. Any other error drops
  // the rest. The caller holds lock_, so master_ does not change meanwhile.
  static int send(void* context, const uint8_t* bytes, size_t length) {
    auto* self = static_cast<LineDevice*>(context);
    while (length > 0 && self->master_ >= 0) {
      ssize_t n = ::write(self->master_, bytes, length);
      if (n > 0) {
        bytes += n;
        length -= static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{self->master_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        break;
      }
    }
    return 0;
  }
  void serve() {
    uint8_t chunk[300];
    while (!stop_) {
      // Copies the descriptor under the lock and polls without it, so emit, reset and hangUp need
      // not wait for a poll to end.
      int fd;
      {
        std::lock_guard<std::mutex> hold(lock_);
        fd = master_;
      }
      if (fd < 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::lock_guard<std::mutex> hold(lock_);
      // hangUp may have closed the line since the poll, so master_ is looked at again under the
      // lock.
      ssize_t n = master_ >= 0 ? ::read(master_, chunk, sizeof chunk) : -1;
      if (n <= 0) continue;
      // While muted, bytes are still read and dropped, so a request from that time gets no late
      // answer once the device speaks again.
      if (!muted_) orlop::carrierInput(&carrier_, chunk, static_cast<size_t>(n), nowMs());
    }
  }

  int master_ = -1;
  int slave_ = -1;  // held open, so the line stays up between connections
  std::string path_;
  uint8_t frame_[1024];
  orlop::StyxServer server_;
  orlop::StreamCarrier carrier_;
  std::mutex lock_;
  // Set by the test's thread and read by the serving thread without lock_, hence atomic, as is the
  // flag below.
  std::atomic<bool> stop_{false};
  std::atomic<bool> muted_{false};
  std::thread thread_;
};

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const vireo::Error& e) {
    return e.message();
  }
  return "no error";
}

std::string readAll(vireo::Client& client, const std::string& path) {
  std::string into;
  client.readAll(path, into, 1 << 20);
  return into;
}

TEST(SerialConnection, ServesTheDeviceWithTheMessageSizeItGrants) {
  LineDevice device;
  SerialConnection line(device.path());
  // The device offers no more than its carrier's 1024-byte frame, so this shows that the server's
  // answer sets the size.
  EXPECT_EQ(line.maxMessage(), 1024u);
  EXPECT_EQ(line.name(), device.path());
  vireo::Client client(&line);
  EXPECT_EQ(readAll(client, "msg"), "orlop test");
  vireo::Directory util(&client, "util");
  EXPECT_EQ(util.entries().size(), 16u);
  std::string data(100 * 1024, '\0');
  // Steps of seven, cut to a byte, run through all 256 values, so control bytes and zeros cross
  // the line too. At 100 KiB the data needs over a hundred messages of at most 1024 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(client.writeAll("lg/datain", data), data.size());
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08X", orlop::crc32Update(0, reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  // The device gives the checksum as eight upper-case hex digits and a zero byte, which has to be
  // added to the expected text.
  EXPECT_EQ(readAll(client, "lg/dataincrc"), std::string(crc) + '\0');
}

TEST(SerialConnection, NoiseBeforeTheSessionIsLeftToPass) {
  LineDevice device;
  device.emit("boot banner\r\n\xff\x00garbage");
  SerialConnection line(device.path());
  vireo::Client client(&line);
  EXPECT_EQ(readAll(client, "msg"), "orlop test");
}

TEST(SerialConnection, ATimeOutIsACleanErrorAndTheNextRequestWorks) {
  LineDevice device;
  SerialConnection line(device.path(), SerialConnection::DEFAULT_BAUD, 500);
  vireo::Client client(&line);
  device.mute(true);
  const auto start = Clock::now();
  // The wait ends with the connection's own 500 ms, and the text names both that time and the
  // path.
  EXPECT_EQ(failure([&] { readAll(client, "msg"); }),
            "timed out after 500 ms waiting for " + device.path());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  device.mute(false);
  EXPECT_EQ(readAll(client, "msg"), "orlop test");
  // A time-out does not end a serial connection: the next request goes over the same line and
  // session. A socket connection, by contrast, is lost after one.
  EXPECT_TRUE(line.isConnected());
}

TEST(SerialConnection, AStaleReplyOrGarbageIsNotTakenForTheNextAnswer) {
  LineDevice device;
  SerialConnection line(device.path(), SerialConnection::DEFAULT_BAUD, 500);
  vireo::Client client(&line);
  // A reply no one asked for, then garbage whose size field makes no sense.
  device.emit(std::string("\x0b\x00\x00\x00\x79\x07\x00\x00\x00\x00\x00", 11));
  // Which error it is does not matter; the read must fail rather than take foreign bytes as its
  // answer, and the following read must find the line in order again.
  EXPECT_NE(failure([&] { readAll(client, "msg"); }), "no error");
  EXPECT_EQ(readAll(client, "msg"), "orlop test");
  device.emit("\xff\xff\xff\xff");
  EXPECT_NE(failure([&] { readAll(client, "msg"); }), "no error");
  EXPECT_EQ(readAll(client, "msg"), "orlop test");
}

TEST(SerialConnection, ADeviceResetEndsTheSessionAndAReconnectWorks) {
  LineDevice device;
  {
    // The inner block closes this connection before the second one opens, since a path still in
    // use is refused.
    SerialConnection line(device.path(), SerialConnection::DEFAULT_BAUD, 500);
    vireo::Client client(&line);
    device.reset();
    // The error comes from the rebuilt device, which answers but no longer knows the fids the
    // client attached and opened before.
    EXPECT_EQ(failure([&] { readAll(client, "msg"); }), "no such fid");
  }
  SerialConnection again(device.path(), SerialConnection::DEFAULT_BAUD, 500);
  vireo::Client client(&again);
  EXPECT_EQ(readAll(client, "msg"), "orlop test");
}

TEST(SerialConnection, AHangUpIsNotConnected) {
  LineDevice device;
  SerialConnection line(device.path(), SerialConnection::DEFAULT_BAUD, 500);
  vireo::Client client(&line);
  device.hangUp();
  const std::string why = failure([&] { readAll(client, "msg"); });
  // The loss can be seen at once or only as silence until the time-out, so either message passes.
  EXPECT_TRUE(why == "not connected" || why.find("timed out") == 0) << why;
}

TEST(SerialConnection, RefusalsNameThePathAndTheReason) {
  LineDevice device;
  // Stays open through the whole table, which makes this path the one already in use.
  SerialConnection holder(device.path(), SerialConnection::DEFAULT_BAUD, 500);
  LineDevice silent;
  silent.mute(true);
  char file[] = "/tmp/wicket-serial-XXXXXX";
  // A regular file can be opened like a line but is no terminal, so it reaches the second check
  // and not the first.
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The odd baud rate is tried on the path that is in use as well, and the expected text names the
  // rate: that check comes before the one for another user.
  const struct {
    std::string path;
    uint32_t baud;
    std::string error;
  } cases[] = {
      {"/nonexistent/tty", 115200, "cannot open /nonexistent/tty: No such file or directory"},
      {file, 115200, std::string(file) + " is not a serial line"},
      {device.path(), 12345, "cannot use baud rate 12345 on " + device.path()},
      {device.path(), 115200, device.path() + " is in use by another connection"},
      {silent.path(), 115200,
       "no answer to Tversion on " + silent.path() + ": timed out after 500 ms waiting for " +
           silent.path() +
           ", which has sent nothing since the connection was made: it may not be a 9P2000 "
           "server"},
  };
  for (const auto& c : cases) {
    // Compares the whole text, so a message that loses its path or its reason fails.
    EXPECT_EQ(failure([&] { SerialConnection line(c.path, c.baud, 500); }), c.error);
  }
  ::unlink(file);
}

}  // namespace
