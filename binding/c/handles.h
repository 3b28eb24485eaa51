// What the handles of the C-callable interface hold, for the files that
// implement it. Transports added in other files wrap themselves in a
// connection handle with vireo_c::adoptConnection.
#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "binding/c/vireo_c.h"
#include "client/vireo.h"
#include "client/connection.h"
#include "client/stopping.h"
#include "client/tap.h"

class USBConnection;

namespace vireo_c {

// The transport of one connection handle, shared with the clients made on
// it. Clients talk to it, never to the transport itself, so that closing it
// (which destroys the transport) turns their next request into "not
// connected". Callers hold hold() around every use.
//
// In a child made by fork() the connection is the parent's: the child
// sends nothing on it, never takes its lock (another thread of the parent
// may have held it at the fork) and never releases the transport (a USB
// device's interface is the parent's to release).
class SharedConnection : public vireo::Connection {
 public:
  explicit SharedConnection(std::unique_ptr<vireo::Connection> transport,
                            USBConnection* usb = nullptr);
  ~SharedConnection() override;

  const std::string& name() const override;
  bool isConnected() const override;
  void receive(std::string& into, uint32_t& count) override;
  void transmit(std::string& bytes, uint32_t& count) override;
  void endReply() override;
  void distrust() override;
  void receiveInto(uint8_t* into, uint32_t& count) override;
  // The transport's, with its own window and pipelining settings as the
  // defaults.
  vireo::ConnectionTraits traits() const override;
  int readableDescriptor() const override;
  bool replyBytesKept() const override;

  // The connection's lock, taken; in a forked child, not taken. Throws
  // vireo::Error when this thread is inside one of this connection's own
  // requests (a device's callback calling back through it), which would
  // otherwise wait for itself for ever.
  std::unique_lock<std::mutex> hold();
  // Destroys the transport; the caller holds hold().
  void close();
  bool closed() const { return transport_ == nullptr || inherited(); }
  // Made before a fork() of which this is the child.
  bool inherited() const;
  // The transport as a USB connection; null for other kinds or once closed.
  USBConnection* usb() const { return inherited() ? nullptr : usb_; }
  // What passes over the connection; made at the first use, since a
  // connection nobody watches pays one null test per call.
  vireo::Tap& tap();
  const vireo::Tap* tapIfAny() const { return tap_.get(); }

  // Stops the operation in progress on this connection, from any thread.
  void cancel() { canceller_.cancel(); }

 private:
  vireo::Connection& open() const;
  // Runs a receive that the operation's cancel, the thread's call deadline
  // or an interrupt may stop; a flush's receives keep the flush's limit.
  template <class Receive>
  void watched(Receive&& receive);

  vireo::Canceller canceller_;
  // The canceller's generation when the operation began: later cancels
  // stop it, earlier ones were for another.
  uint64_t callGeneration_ = 0;

  std::mutex mutex_;
  std::unique_ptr<vireo::Connection> transport_;
  USBConnection* usb_;
  unsigned forks_;  // the process's fork count when the connection was made
  std::unique_ptr<vireo::Tap> tap_;
};

// A client and the connection it keeps alive. Files keep it alive in turn.
struct ClientState {
  std::shared_ptr<SharedConnection> connection;
  std::unique_ptr<vireo::Client> client;

  ClientState() = default;
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;
  // The client clunks its fids on the way out, so it goes under the lock.
  ~ClientState();
};

// The calling thread's operations stop at this deadline (max() for none).
inline thread_local vireo::StopClock::time_point callDeadline = vireo::StopClock::time_point::max();

// Makes a connection handle for a transport; null on failure.
vireo_connection* adoptConnection(std::unique_ptr<vireo::Connection> transport,
                                  USBConnection* usb = nullptr) noexcept;

// Whether the operation guarded() ran last on this thread ran out of
// memory: std::bad_alloc records no last error, so without this a caller
// would report an older failure instead.
inline thread_local bool ranOutOfMemory = false;

// Runs operation; any exception becomes failure. A vireo::Error has already
// recorded itself as the last error.
template <class Result, class Operation>
Result guarded(Result failure, Operation&& operation) noexcept {
  ranOutOfMemory = false;
  try {
    return std::forward<Operation>(operation)();
  } catch (const std::bad_alloc&) {
    ranOutOfMemory = true;
    return failure;
  } catch (...) {
    return failure;
  }
}

template <class Operation>
void guardedVoid(Operation&& operation) noexcept {
  try {
    std::forward<Operation>(operation)();
  } catch (...) {
  }
}

}  // namespace vireo_c

struct vireo_connection {
  std::shared_ptr<vireo_c::SharedConnection> shared;
};

struct vireo_client {
  std::shared_ptr<vireo_c::ClientState> state;
};

struct vireo_file {
  std::shared_ptr<vireo_c::ClientState> owner;
  std::unique_ptr<vireo::File> file;
};

struct vireo_directory {
  std::unique_ptr<vireo::Directory> listing;
};

struct vireo_dirent {
  vireo::Dirent entry;
};
