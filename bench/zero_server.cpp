/*
 * Serves two synthetic files over a stream socket, so that a transfer's figures show the protocol
 * and transport rather than storage. The constructor binds, notes the real address and starts a
 * thread; that thread accepts one client at a time, cuts its bytes into whole messages and feeds
 * them to a fresh orlop server. Replies come back through sendReply, which finds the socket in the
 * server's context. The length of the zero file is shared by the whole process and must be set
 * before the thread starts.
 */
#include "bench/zero_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "client/vireo.h"
#include "server/orlop.h"
#include "transport/socket_address.h"

namespace {

size_t zeroLength = 0;
// A count is 16 bits, so it asks for at most 65535 bytes; this block covers any single read,
// whatever its offset.
const uint8_t zeros[65536] = {};

int readZero(orlop::StyxFid* fid, uint16_t count, uint32_t offset) {
  // With a length of 10000, a read of 4096 at offset 8192 gets 1808 bytes, and one at 10000 gets
  // 0, the end of the file.
  const uint16_t n = offset >= zeroLength ? 0
                     : static_cast<uint16_t>(std::min<size_t>(count, zeroLength - offset));
  return orlop::replyRead(fid, n, zeros);
}

uint32_t lengthOfZero(orlop::StyxNode*) { return static_cast<uint32_t>(zeroLength); }

int writeSink(orlop::StyxFid*, uint16_t*, const uint8_t*, uint32_t) { return 0; }

const orlop::NodeHandlers ZERO = {readZero, nullptr, nullptr, nullptr, lengthOfZero, nullptr};
const orlop::NodeHandlers SINK = {nullptr, writeSink, nullptr, nullptr, nullptr, nullptr};

// A stream may hand over fewer bytes than asked, so it reads on until n have come. False means the
// peer closed or the read failed, perhaps with part of the bytes already stored.
bool fully(int fd, uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t done = read(fd, bytes, n);
    if (done <= 0) return false;
    bytes += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

int sendReply(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head,
              uint16_t dataLength, const uint8_t* data) {
  // The context is the descriptor's number itself, cast by serve(), not a pointer to anything.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(server->context));
  iovec pieces[2] = {{const_cast<uint8_t*>(head), headLength},
                     {const_cast<uint8_t*>(data), dataLength}};
  size_t left = size_t{headLength} + dataLength;
  int count = dataLength != 0 ? 2 : 1;
  iovec* at = pieces;
  while (left > 0) {
    const ssize_t done = writev(fd, at, count);
    if (done <= 0) return 0;
    left -= static_cast<size_t>(done);
    size_t moved = static_cast<size_t>(done);
    // Skips the pieces that went out whole, then trims the one cut short. With a head of 11 and
    // 1000 data bytes, a write of 500 leaves the second piece starting at 489 with 511 to go.
    while (count > 0 && moved >= at->iov_len) {
      moved -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<uint8_t*>(at->iov_base) + moved;
      at->iov_len -= moved;
    }
  }
  return 0;
}

}  // namespace

ZeroServer::ZeroServer(const std::string& address, size_t length) {
  zeroLength = length;
  const sockets::Endpoint endpoint = sockets::resolveAddress(address, true).front();
  if (endpoint.family == AF_UNIX) {
    path_ = address;
    // A socket file left at this path would make bind fail.
    unlink(path_.c_str());
  }
  listening_ = socket(endpoint.family, SOCK_STREAM, 0);
  if (listening_ < 0 || bind(listening_, endpoint.address(), endpoint.length) != 0 ||
      listen(listening_, 4) != 0) {
    throw vireo::Error("cannot listen on " + address, -1);
  }
  // Asks for the bound address, since port 0 lets the system choose the port and clients need the
  // real one.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(listening_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  address_ = endpoint.family == AF_UNIX
                 ? address
                 : sockets::describeEndpoint(reinterpret_cast<sockaddr*>(&bound), boundLength);
  thread_ = std::thread([this] { serve(); });
}

// The shutdown ends the waiting accept, and the descriptor is closed only after the join, when the
// thread no longer uses it. A client still connected keeps the join waiting until it hangs up.
ZeroServer::~ZeroServer() {
  shutdown(listening_, SHUT_RDWR);
  thread_.join();
  close(listening_);
  if (!path_.empty()) unlink(path_.c_str());
}

void ZeroServer::serve() {
  std::vector<uint8_t> request(65536);
  while (true) {
    const int fd = accept(listening_, nullptr, nullptr);
    if (fd < 0) return;
    // Small replies go at once, as wicket serve sends them.
    const int one = 1;
    // Does not apply to a Unix socket; the result is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    orlop::StyxServer server;
    if (orlop::serverInit(&server, nullptr, sendReply,
                          reinterpret_cast<void*>(static_cast<intptr_t>(fd))) == 0 &&
        orlop::createNode(&server, nullptr, false, "zero", &ZERO, nullptr) != nullptr &&
        orlop::createNode(&server, nullptr, false, "sink", &SINK, nullptr) != nullptr) {
      while (fully(fd, request.data(), 4)) {
        uint32_t size = 0;
        std::memcpy(&size, request.data(), 4);
        // The size counts its own four bytes, hence size - 4. The smallest message has 7: four of
        // size, one of type, two of tag.
        if (size < 7 || size > request.size() || !fully(fd, request.data() + 4, size - 4)) break;
        orlop::serverInput(&server, static_cast<uint16_t>(size), request.data());
      }
    }
    orlop::serverRelease(&server);
    close(fd);
  }
}
