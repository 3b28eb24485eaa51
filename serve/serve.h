// SocketServer: serves a device (the test device unless another is given)
// over TCP or a Unix socket to any number of clients at once. Each
// connection gets the device built into a Styx server of its own. Event
// loops on epoll do all the work, with nonblocking sockets and per-client
// buffers, so that a slow or hostile client never holds up the others; a
// loop's cost per event does not grow with the connections it holds idle.
// Every loop runs on a thread of its own (the first on the one that calls
// run()) and accepts from the shared listener whenever it is free, keeping
// the connection or handing it to a loop that serves fewer and is not held
// up in a long request (and taking it back if that loop is held up before
// it takes it); so a device callback that takes long on one loop stops
// neither accepting nor serving new connections on the others. The
// sessions already on that loop wait for it. The handshake, frame
// and idle deadlines sit in each loop's timer heap; a loop sleeps without
// a time-out unless one is pending.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serve/listener.h"
#include "serve/timer_heap.h"
#include "client/tap.h"
#include "serve/trace_output.h"
#include "transport/device_source.h"

namespace broker {
class Broker;
}

struct SocketServerOptions {
  // "host:port" (an empty host is loopback) or a Unix socket path; port 0
  // picks a free port (address() tells which).
  std::string address = "127.0.0.1:5640";
  // A socket file's mode, owner-only unless asked: 9P2000 has no
  // authentication, so the file's mode is all the access control there is.
  // unixGroup (-1: the creator's) is the group it is given.
  unsigned unixMode = 0600;
  long unixGroup = -1;
  // A connection that has not completed Tversion this long after its first
  // byte is closed, so that a peer cannot stall in the handshake. The clock
  // starts at the first byte, not at the accept: a peer may connect long
  // before it speaks (a guest's virtio port connects at boot). A peer that
  // never speaks is left to idleTimeoutMs and maxClients.
  // This and the other time-outs: 0 or less is never.
  int handshakeTimeoutMs = 10000;
  // 0: an established session is never closed for being idle (TCP
  // keep-alive finds peers that are gone). Otherwise a connection that
  // moves no byte either way for this long is closed.
  int idleTimeoutMs = 0;
  // A request begun but not completed within this time closes its connection.
  int frameTimeoutMs = 10000;
  // Fids one connection may hold; beyond it Tattach and Twalk fail.
  uint32_t fidLimit = 4096;
  // Replies buffered for a client before the server stops reading from it.
  size_t outputLimit = 256 * 1024;
  // Connections served at once; later ones are closed on arrival. Each takes
  // a descriptor: the process's RLIMIT_NOFILE must allow for them.
  size_t maxClients = 16384;
  // Event loops, each on a thread of its own; 0 is one per core.
  unsigned loops = 1;
  // Where the devices' trace line goes; it is dropped whenever this
  // descriptor cannot take it at once. -1: nowhere.
  int traceFd = 1;
  // Each message of every session as a line, "session 3 -> Twalk ...",
  // dropped whenever this descriptor cannot take it at once. -1: none.
  int messageTraceFd = -1;
  // Counts of each session and of all (statsReport()).
  bool keepStats = false;
  // What every connection is served; null is the test device.
  std::shared_ptr<DeviceSource> device;
  // When set, every connection is a session of this broker instead: the
  // device behind it is shared, and fidLimit is the broker's own.
  std::shared_ptr<broker::Broker> broker;
  // A broker session with more replies than this waiting unread is closed.
  size_t replyLimit = 1024 * 1024;
};

class SocketServer {
 public:
  // Binds and listens. Throws vireo::Error naming the address and reason.
  explicit SocketServer(SocketServerOptions options = {});
  // Closes every connection and the listener, and removes its socket file.
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // The address actually bound: the real port, or the socket path.
  const std::string& address() const { return listener_.address(); }
  const SocketServerOptions& options() const { return options_; }

  // Serves until stop(); then closes every client connection and returns.
  // Throws vireo::Error only when an event loop itself fails (the others
  // are stopped first).
  void run();
  // Makes run() return soon (or at once, if it has not begun). Safe from
  // any thread and from a signal handler.
  void stop();

  // Connections currently open; for watching from another thread.
  size_t clientCount() const { return clientCount_.load(); }
  // The event loops run() starts.
  size_t loopCount() const { return loops_.size(); }

  // With keepStats: a line for each open session and one for all sessions
  // since the server was made. Safe from any thread while run() serves.
  std::string statsReport();

 private:
  using Clock = serve::Clock;
  struct Session;
  struct Loop;

  void acceptClients(Loop& acceptor, Clock::time_point now);
  Loop& placeFor(Loop& acceptor, Clock::time_point now);
  void adopt(Loop& loop, int fd);
  bool startServed(Session& session);
  static void wakeSession(void* context);
  void serveReady(Loop& loop);
  void takeHandedOver(Loop& loop);
  void reclaimHandedOver(Loop& loop, Clock::time_point now);
  void runLoop(Loop& loop);
  // Each returns false when the session is to be closed.
  bool serviceSession(Session& session, uint32_t events);
  bool readFrom(Session& session);
  bool processInput(Session& session, bool& consumed);
  bool flushOutput(Session& session);
  bool watch(Loop& loop, Session& session);
  bool arm(Loop& loop, Session& session);
  void closeSession(Loop& loop, Session& session);
  // Gives the session a tap as the options ask.
  void watchSession(Session& session);
  // The loop's watch lock, taken only when statistics are kept.
  std::unique_lock<std::mutex> holdWatch(Loop& loop);
  void unwatch(Loop& loop, Session& session);
  void expireSessions(Loop& loop, Clock::time_point now);
  Clock::time_point deadlineOf(const Session& session) const;

  SocketServerOptions options_;
  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> clientCount_{0};
  std::vector<std::unique_ptr<Loop>> loops_;
  TraceOutput trace_;
  TraceOutput messageTrace_;
  std::atomic<uint64_t> sessionsMade_{0};
  std::mutex closedLock_;
  vireo::Tap closed_;  // what closed sessions counted
};
