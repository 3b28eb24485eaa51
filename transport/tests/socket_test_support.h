// Helpers for the socket tests: a served test device on a thread, a raw
// peer that speaks bytes, and a one-shot fake server.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "transport/socket_address.h"
#include "serve/serve.h"
#include "transport/socket_wait.h"
#include "wire/styx.h"

namespace sockettest {

using namespace std::chrono_literals;

inline std::string pack(const styx::StyxMessage& m) {
  std::string bytes(styx::messageSize(m), '\0');
  EXPECT_EQ(styx::packMessage(m, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size()),
            bytes.size());
  return bytes;
}

inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

inline uint32_t sizeField(const std::string& bytes) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[i]);
  return v;
}

inline styx::StyxMessage version(uint32_t msize, const char* text = "9P2000") {
  styx::StyxMessage m;
  m.type = styx::Tversion;
  m.tag = styx::NOTAG;
  m.msize = msize;
  m.version = text;
  return m;
}

inline styx::StyxMessage attach(uint32_t fid) {
  styx::StyxMessage m;
  m.type = styx::Tattach;
  m.tag = 1;
  m.fid = fid;
  m.afid = styx::NOFID;
  m.uname = "nobody";
  m.aname = "";
  return m;
}

inline styx::StyxMessage walk(uint32_t fid, uint32_t newfid, const char* name = nullptr) {
  styx::StyxMessage m;
  m.type = styx::Twalk;
  m.tag = 1;
  m.fid = fid;
  m.newfid = newfid;
  if (name != nullptr) {
    m.nwname = 1;
    m.wname[0] = name;
  }
  return m;
}

// The test device on a free loopback port (or a socket path), served on a
// thread of its own for the life of the object.
class ServedDevice {
 public:
  explicit ServedDevice(SocketServerOptions options = loopback())
      : server_(std::move(options)), thread_([this] { server_.run(); }) {}
  ~ServedDevice() {
    server_.stop();
    thread_.join();
  }
  static SocketServerOptions loopback() {
    SocketServerOptions o;
    o.address = "127.0.0.1:0";
    return o;
  }
  const std::string& address() const { return server_.address(); }
  SocketServer& server() { return server_; }

 private:
  SocketServer server_;
  std::thread thread_;
};

// A client that speaks raw bytes, for what the library would never send.
class RawPeer {
 public:
  explicit RawPeer(const std::string& address) {
    sockets::Endpoint e = sockets::resolveAddress(address, false).front();
    fd_ = ::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, e.address(), e.length) != 0) {
      ADD_FAILURE() << "cannot connect to " << address;
    }
    // Nagle's algorithm would hold a flood's last short segment for the
    // server's delayed acknowledgement, long enough under load for the
    // frame time-out to end the session mid-frame.
    if (e.family != AF_UNIX) {
      int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // False when the server has already closed the connection.
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly length bytes, or fewer when the peer closes or the wait ends.
  std::string read(size_t length, std::chrono::milliseconds wait = 5000ms) {
    std::string out;
    auto deadline = sockets::Clock::now() + wait;
    while (out.size() < length) {
      if (sockets::waitUntil(fd_, POLLIN, deadline) <= 0) break;
      char buffer[65536];
      size_t want = std::min(sizeof buffer, length - out.size());
      ssize_t n = ::recv(fd_, buffer, want, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  // One whole reply (size field included), or empty.
  std::string reply(std::chrono::milliseconds wait = 5000ms) {
    std::string head = read(4, wait);
    if (head.size() < 4) return std::string();
    uint32_t size = sizeField(head);
    if (size < 4 || size > 1u << 20) return std::string();
    std::string rest = read(size - 4, wait);
    return rest.size() == size - 4 ? head + rest : std::string();
  }

  // Sends a request and unpacks its reply into m (texts point into keep).
  bool transact(const styx::StyxMessage& request, styx::StyxMessage& m, std::string& keep) {
    if (!send(pack(request))) return false;
    keep = reply();
    if (keep.empty()) return false;
    return styx::unpackMessage(reinterpret_cast<uint8_t*>(&keep[0]),
                               static_cast<uint16_t>(keep.size()), m) != 0;
  }

  // True once the server closes within the wait (anything sent is drained).
  bool closedWithin(std::chrono::milliseconds wait) {
    auto deadline = sockets::Clock::now() + wait;
    for (;;) {
      if (sockets::waitUntil(fd_, POLLIN, deadline) <= 0) return false;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Accepts one connection on a free loopback port and hands it to the script
// on a thread; the script's socket is closed when it returns.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(int fd)> script) {
    sockets::Endpoint e = sockets::resolveAddress("127.0.0.1:0", true).front();
    listen_ = ::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listen_, e.address(), e.length), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &length);
    address_ = sockets::describeEndpoint(reinterpret_cast<sockaddr*>(&bound), length);
    thread_ = std::thread([this, script] {
      if (sockets::waitUntil(listen_, POLLIN, sockets::Clock::now() + 10s) <= 0) return;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  ~FakeServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  const std::string& address() const { return address_; }

  // Reads one request (whole), or empty when the client goes away.
  static std::string readRequest(int fd) {
    std::string head = readExactly(fd, 4);
    if (head.size() < 4) return head;
    return head + readExactly(fd, sizeField(head) - 4);
  }
  static std::string readExactly(int fd, size_t length) {
    std::string out;
    while (out.size() < length) {
      if (sockets::waitUntil(fd, POLLIN, sockets::Clock::now() + 10s) <= 0) break;
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, length - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  static void write(int fd, const std::string& bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Blocks until the client closes (or ten seconds pass).
  static void awaitClose(int fd) {
    char buffer[4096];
    while (sockets::waitUntil(fd, POLLIN, sockets::Clock::now() + 10s) > 0 &&
           ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

 private:
  int listen_ = -1;
  std::string address_;
  std::thread thread_;
};

}  // namespace sockettest
