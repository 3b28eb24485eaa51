// Broker: one session with a device (any vireo::Connection: USB, a serial
// line, another 9P2000 server), shared by many downstream sessions. Each
// downstream session has its own Tversion, attaches, fids and tags; the
// broker maps its fids onto device fids and its tags onto device tags,
// forwards Tflush and drops the flushed request's late reply, and when a
// session ends clunks every device fid it held and flushes what it had in
// flight. Requests of different sessions take turns on the device link, up
// to the link's window in flight.
//
// One thread of the broker's own owns the device connection: it sends what
// the sessions queued and receives the replies. When the device goes away
// every request in flight and every new one is answered "Input/output error" (EIO) at
// once; the thread reconnects with back-off through the factory and
// replays each downstream fid's attach, walk from the root and open mode
// before the sessions see the device again. A fid whose replay fails
// answers "file not found" from then on.
//
// Sessions are driven from any thread (each from one at a time); every
// entry point takes the broker's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/connection.h"
#include "wire/styx.h"

namespace broker {

struct BrokerOptions {
  // Device fids one downstream session may hold; beyond it Tattach and
  // Twalk to a new fid fail with "Too many open files".
  uint32_t fidLimit = 256;
  // Requests one session may have unanswered; beyond it its input waits.
  uint32_t sessionRequests = 64;
  // Device requests in flight at once; 0 is the connection's window.
  uint32_t window = 0;
  // Refuse writes, wstat, create, remove and opens for writing.
  bool readOnly = false;
  // Back-off between reconnection attempts, doubling from first to last.
  int reconnectFirstMs = 50;
  int reconnectLastMs = 2000;
  // Requests in flight and not a byte from the device this long: it is
  // taken for gone. Where the transport can only wait in receive, its own
  // time-out bounds the wait instead.
  int silenceMs = 10000;
};

// Makes a new, versioned connection to the device; throws vireo::Error
// when it is not there (yet).
using ConnectionFactory = std::function<std::unique_ptr<vireo::Connection>()>;

class Broker {
 public:
  struct Client;
  // Called with the broker's lock held, from the device thread, when
  // replies wait for a session that did not wait for them itself. It must
  // not call back into the broker.
  using Notify = void (*)(void* context);

  // Connects once at once, so that a device that is not there is a clear
  // error (vireo::Error) rather than a server that answers nothing.
  Broker(ConnectionFactory factory, BrokerOptions options = {});
  // Calls shutdown(); sessions still open must be closed first.
  ~Broker();
  // Stops the device thread and answers every request in flight "device
  // gone", as every later one is. Call it where the factory's thread might
  // otherwise wait on the caller (a factory that takes an interpreter's lock).
  void shutdown();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  Client* open(Notify notify, void* context);
  // Clunks the session's fids and flushes its requests on the device.
  void close(Client* client);

  // One downstream frame (size prefix included, writable); false when it
  // is no request, which ends the session.
  bool request(Client* client, uint8_t* frame, uint32_t size);
  // Whether the session may send another request now.
  bool acceptsMore(const Client* client) const;
  // Moves the replies waiting for the session to the end of into.
  void collect(Client* client, std::string& into);
  bool versioned(const Client* client) const;
  // The session's msize; before its Tversion, the largest frame allowed.
  uint32_t msize(const Client* client) const;

  // For watching and tests.
  bool deviceUp() const;
  uint64_t reconnections() const;
  size_t deviceFidsInUse() const;
  size_t requestsInFlight() const;

 private:
  struct FidState;
  struct Pending;

  // Session side, under the lock.
  void reply(Client& c, const uint8_t* bytes, uint32_t size, bool notify);
  void replyError(Client& c, uint16_t tag, const char* text, bool notify = false);
  void replyEmpty(Client& c, uint8_t type, uint16_t tag, bool notify = false);
  void version(Client& c, uint16_t tag, uint32_t msize, const char* version);
  bool forward(Client& c, const styx::StyxMessage& m, uint8_t* frame, uint32_t size);
  void endSession(Client& c);
  void queue(Client* c, uint16_t deviceTag, std::string bytes);
  void unsend(Client& c, const Pending& p);
  void internalClunk(uint32_t deviceFid);
  void internalFlush(uint16_t deviceTag);
  uint32_t takeDeviceFid();
  void giveBackDeviceFid(uint32_t fid);
  int takeDeviceTag();
  void freeEntry(uint16_t deviceTag);
  void quarantine(uint16_t deviceTag);
  void schedule();
  void wakeLink();

  // Device side.
  void run();
  struct Rebuilt {
    uint64_t client;
    uint32_t fid;
    uint32_t device;
    bool ok;
  };
  std::vector<Rebuilt> replay(vireo::Connection& connection);
  void restore(const std::vector<Rebuilt>& rebuilt);
  bool deliver(uint8_t* bytes, uint32_t size);
  void settle(Pending& p, uint16_t deviceTag, const uint8_t* bytes, uint32_t size, bool failed,
              uint16_t nwqid);
  void lost();
  void notMade(const Pending& p, Client* c, FidState* fid);

  ConnectionFactory factory_;
  BrokerOptions options_;
  mutable std::mutex lock_;
  std::condition_variable wakeLink_;
  int wakeFd_ = -1;  // polled with the device's descriptor
  std::unique_ptr<vireo::Connection> connection_;
  bool up_ = false;
  bool stopping_ = false;
  uint32_t deviceMsize_ = 8192;
  uint32_t window_ = 8;
  uint64_t reconnections_ = 0;
  uint64_t nextClientId_ = 1;
  std::unordered_map<uint64_t, Client*> clients_;

  std::unordered_map<uint16_t, Pending> pending_;
  std::vector<uint64_t> tagsUsed_;
  uint16_t nextTag_ = 0;
  std::deque<uint16_t> quarantined_;
  uint32_t inFlight_ = 0;  // sent, neither answered nor flushed
  std::vector<uint32_t> freeFids_;
  uint32_t nextFid_ = 1;
  size_t fidsInUse_ = 0;
  // Device fids let go while the device was away: they may be live again
  // once the replay ran, so they are clunked then before they are reused.
  std::vector<uint32_t> limbo_;

  std::deque<std::pair<uint16_t, std::string>> internal_;  // the broker's own requests
  std::deque<Client*> rotation_;                           // sessions with queued requests
  std::string outgoing_;                                   // handed to the device thread
  std::vector<size_t> outgoingFrames_;                     // where each frame of it ends
  std::thread link_;
};

}  // namespace broker
