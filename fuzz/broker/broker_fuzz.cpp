// Arbitrary bytes in arbitrary chunks into one downstream session of a
// broker whose device is the test device in process. Every reply must be
// well framed and within the session's msize, and once the session ends
// the broker must hold no device fid and no request for it. A breach
// traps; every wait is bounded.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "serve/broker/broker.h"
#include "serve/broker/broker_session.h"
#include "transport/local_connection.h"
#include "wire/styx.h"

namespace {

constexpr size_t OUTPUT_LIMIT = 1;
constexpr size_t REPLY_LIMIT = 1 << 20;
constexpr uint16_t PROBE_TAG = 0xBEEF;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

uint32_t get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

broker::Broker& sharedBroker() {
  static broker::Broker* made = [] {
    broker::BrokerOptions options;
    options.fidLimit = 64;
    return new broker::Broker(
        [] { return std::unique_ptr<vireo::Connection>(new LocalConnection()); }, options);
  }();
  return *made;
}

std::shared_ptr<broker::Broker> brokerHandle() {
  static std::shared_ptr<broker::Broker> handle(&sharedBroker(), [](broker::Broker*) {});
  return handle;
}

// Checks and drops every waiting reply (a reply may straddle the replies
// of two moments, so whole frames are kept apart from a remainder).
struct Replies {
  std::vector<uint8_t> bytes;
  bool sawProbe = false;
  void drain(broker::BrokerSession& session, uint32_t msize) {
    bytes.insert(bytes.end(), session.output(), session.output() + session.pendingOutput());
    session.sent(session.pendingOutput());
    size_t at = 0;
    while (bytes.size() - at >= 4) {
      const uint32_t size = get32(&bytes[at]);
      require(size >= styx::HEADERSIZE && size <= msize);
      if (bytes.size() - at < size) break;
      styx::StyxMessage reply;
      require(styx::unpackMessage(&bytes[at], static_cast<uint16_t>(size), reply) == size);
      require(reply.type % 2 == 1 && !styx::isRequestType(reply.type));
      sawProbe = sawProbe || reply.tag == PROBE_TAG;
      at += size;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(at));
  }
};

// Serves what has come; false once the session is closed.
bool serve(broker::BrokerSession& session, Replies& replies) {
  for (;;) {
    bool consumed = false;
    const bool open = session.process(OUTPUT_LIMIT, &consumed);
    replies.drain(session, styx::MAXMESSAGE);
    if (!open) return false;
    if (!consumed) return true;
  }
}

bool deliver(broker::BrokerSession& session, Replies& replies, const uint8_t* data, size_t size) {
  for (int waited = 0; size > 0;) {
    size_t room = 0;
    uint8_t* into = session.inputRoom(&room);
    if (room == 0) {
      // The session has all the requests in flight it may: the device's
      // replies make room, soon.
      require(++waited < 2000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!serve(session, replies)) return false;
      continue;
    }
    const size_t n = std::min(room, size);
    std::memcpy(into, data, n);
    session.received(n);
    data += n;
    size -= n;
    if (!serve(session, replies)) return false;
  }
  return true;
}

void noWaker(void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t state = (data[0] | data[1] << 8) + 1u;
  data += 2;
  size -= 2;
  broker::Broker& b = sharedBroker();
  {
    broker::BrokerSession session(brokerHandle(), REPLY_LIMIT, noWaker, nullptr);
    Replies replies;
    bool open = true;
    for (size_t at = 0; open && at < size;) {
      state = state * 1103515245u + 12345u;
      const size_t chunk = std::min<size_t>(size - at, 1 + (state >> 16) % 9000);
      open = deliver(session, replies, data + at, chunk);
      at += chunk;
    }
    if (open && !session.partial() && session.established()) {
      // Answered at once, or by the device when tag 1 is in flight.
      const uint8_t probe[] = {9, 0, 0, 0, styx::Tflush, PROBE_TAG & 0xFF, PROBE_TAG >> 8, 1, 0};
      open = deliver(session, replies, probe, sizeof probe);
      for (int waited = 0; open && !replies.sawProbe; ++waited) {
        require(waited < 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        open = serve(session, replies);
      }
    }
  }
  // Everything the session held on the device is let go.
  for (int waited = 0; b.deviceFidsInUse() != 0 || b.requestsInFlight() != 0; ++waited) {
    require(waited < 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
