// Connection handles: the shared, lockable transport and its making,
// searching, closing and release.
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "binding/c/handles.h"
#include "transport/local_connection.h"
#include "transport/usb_connection.h"

namespace vireo_c {

namespace {

// name() returns a reference, so the text for a closed connection needs storage that lasts.
const std::string closedName = "closed";

// Counted up only in a child process, by the handler below; the parent's own count stays as it
// was.
std::atomic<unsigned> forkCount{0};

// The first call registers the fork handler, and the constructor of SharedConnection calls this,
// so the handler is asked for before any connection has its count. A connection made at 0 reads 1
// in a forked child and so counts as inherited, while the parent still reads 0.
unsigned forksSoFar() {
  static const bool counting = [] {
    return pthread_atfork(nullptr, nullptr, [] { forkCount.fetch_add(1); }) == 0;
  }();
  (void)counting;
  return forkCount.load();
}

}  // namespace

// usb points into the same object that transport owns, or is null for other kinds; it must never
// be deleted on its own.
SharedConnection::SharedConnection(std::unique_ptr<vireo::Connection> transport,
                                   USBConnection* usb)
    : transport_(std::move(transport)), usb_(usb), forks_(forksSoFar()) {}

SharedConnection::~SharedConnection() {
  // The parent still uses what the child inherited.
  if (inherited()) (void)transport_.release();
}

bool SharedConnection::inherited() const { return forkCount.load() != forks_; }

namespace {

// The connection whose request this thread is sending; an in-process
// device serves it, callbacks included, before transmit returns.
thread_local const SharedConnection* sending = nullptr;

}  // namespace

// Every use of the transport starts here. A callback that reaches back to the connection being
// served is refused first, since locking the mutex twice on one thread would hang. In a forked
// child the lock comes back unlocked: the mutex may have been held by a thread that does not exist
// there. Holding the result therefore does not prove the connection usable; open() or closed()
// decides that.
std::unique_lock<std::mutex> SharedConnection::hold() {
  if (sending == this) throw vireo::Error("connection busy with the request that made this call", -1);
  if (inherited()) return std::unique_lock<std::mutex>(mutex_, std::defer_lock);
  std::unique_lock<std::mutex> held(mutex_);
  // Read once the lock is held, so the value watched() hands to its scope belongs to this call,
  // not to one it waited behind.
  callGeneration_ = canceller_.generation();
  return held;
}

template <class Receive>
void SharedConnection::watched(Receive&& receive) {
  // A scope already active goes on governing the wait, so none is nested inside it.
  if (vireo::StopScope::active()) {
    receive();
    return;
  }
  const vireo::StopScope scope(&canceller_, callGeneration_, callDeadline);
  try {
    receive();
  } catch (const vireo::CallStopped&) {
    // Stopped once: the operation's clean-up (its clunks) goes on unstopped.
    callGeneration_ = canceller_.generation();
    // No deadline holds from here until one is set again.
    callDeadline = vireo::StopClock::time_point::max();
    throw;
  }
}

// The gate for calls that need a live transport. The reference is good only while the lock is
// held, since close() destroys what it refers to.
vireo::Connection& SharedConnection::open() const {
  if (!transport_ || inherited()) throw vireo::NotConnectedError();
  return *transport_;
}

const std::string& SharedConnection::name() const {
  return transport_ ? transport_->name() : closedName;
}

bool SharedConnection::isConnected() const {
  return transport_ && !inherited() && transport_->isConnected();
}

void SharedConnection::receive(std::string& into, uint32_t& count) {
  // New bytes are added behind what into already holds. If it held 4 and 7 arrive, the tap gets 7
  // bytes from position 4. The data pointer is taken afterwards because growing the string may
  // move it.
  const size_t before = into.size();
  watched([&] { open().receive(into, count); });
  if (tap_) tap_->received(reinterpret_cast<const uint8_t*>(into.data()) + before, count);
}

// Makes the tap on first use. The handshake may have gone by before then, so its saved request and
// reply are entered with their own times, and the tap's clock starts at the moment the request was
// sent.
vireo::Tap& SharedConnection::tap() {
  if (tap_) return *tap_;
  const vireo::Connection::Handshake* handshake =
      transport_ && !inherited() && !transport_->handshake().request.empty()
          ? &transport_->handshake()
          : nullptr;
  tap_ = std::make_unique<vireo::Tap>(handshake ? handshake->sent : vireo::Tap::Clock::now());
  if (handshake) {
    tap_->handshake(handshake->request, handshake->sent, handshake->reply, handshake->answered);
  }
  return *tap_;
}

void SharedConnection::transmit(std::string& bytes, uint32_t& count) {
  // Marks this thread as sending for as long as transmit runs, and puts the former mark back even
  // when it throws. A device's callback may send on another connection, so marks can nest.
  struct Sending {
    // Initialised before the constructor's body runs, so it saves the former mark and not the new
    // one.
    const SharedConnection* outer = sending;
    explicit Sending(const SharedConnection* connection) { sending = connection; }
    ~Sending() { sending = outer; }
  } mark(this);
  // Comes before the tap, so a closed connection throws without recording a message that was not
  // sent.
  vireo::Connection& transport = open();
  // Before sending: an in-process server unpacks the bytes in place.
  if (tap_) tap_->sent(reinterpret_cast<const uint8_t*>(bytes.data()), count);
  transport.transmit(bytes, count);
}

void SharedConnection::endReply() {
  if (tap_) tap_->replyEnded();
  open().endReply();
}

// Unlike endReply, this does not go through open(), so a closed or inherited connection does not
// make it throw NotConnectedError.
void SharedConnection::distrust() {
  if (tap_) tap_->broken();
  if (transport_ && !inherited()) transport_->distrust();
}

void SharedConnection::receiveInto(uint8_t* into, uint32_t& count) {
  watched([&] { open().receiveInto(into, count); });
  if (tap_) tap_->received(into, count);
}

vireo::ConnectionTraits SharedConnection::traits() const {
  if (!transport_) return vireo::ConnectionTraits{};
  return transport_->traitsAsSet();
}

// Gives -1 when there is no transport to wait on.
int SharedConnection::readableDescriptor() const {
  return transport_ && !inherited() ? transport_->readableDescriptor() : -1;
}

bool SharedConnection::replyBytesKept() const {
  return transport_ && !inherited() && transport_->replyBytesKept();
}

// Needs the lock held. The USB pointer goes first, as it points into the transport. A forked child
// lets go of the transport without destroying it, for the parent still uses it.
void SharedConnection::close() {
  usb_ = nullptr;
  if (inherited()) {
    (void)transport_.release();
    return;
  }
  transport_.reset();
}

// Destroys the client under the connection's lock, as its other uses are. The connection member
// outlives this body, so the lock is let go before the mutex can vanish. Nobody may drop the last
// share of the state while holding that lock.
ClientState::~ClientState() {
  if (!client) return;
  guardedVoid([&] {
    std::unique_lock<std::mutex> hold = connection->hold();
    client.reset();
  });
}

}  // namespace vireo_c

extern "C" {

// Takes no lock: the call to be stopped is holding it, and waiting for it would defeat the cancel.
void vireo_connection_cancel(vireo_connection* connection) {
  if (connection != nullptr) connection->shared->cancel();
}

void vireo_client_cancel(vireo_client* client) {
  if (client != nullptr) client->state->connection->cancel();
}

// Turns the time into a fixed moment, so 500 covers all calls made in the next half second
// together, not half a second for each. A negative value removes the limit.
void vireo_set_call_timeout(int ms) {
  vireo_c::callDeadline = ms < 0 ? vireo::StopClock::time_point::max()
                                 : vireo::StopClock::now() + std::chrono::milliseconds(ms);
}

}  // extern "C"

namespace vireo_c {

// Takes the transport over even on failure: it is then destroyed and null comes back.
vireo_connection* adoptConnection(std::unique_ptr<vireo::Connection> transport,
                                  USBConnection* usb) noexcept {
  return guarded<vireo_connection*>(nullptr, [&] {
    auto handle = std::make_unique<vireo_connection>();
    handle->shared = std::make_shared<SharedConnection>(std::move(transport), usb);
    return handle.release();
  });
}

}  // namespace vireo_c

using vireo_c::guarded;
using vireo_c::guardedVoid;

namespace {

// Calls use(USBConnection&) under the connection's lock; refuses closed and
// other connections.
template <class Result, class Use>
Result withUsb(vireo_connection* connection, Result failure, Use use) {
  if (connection == nullptr) return failure;
  return guarded<Result>(failure, [&] {
    vireo_c::SharedConnection& shared = *connection->shared;
    std::unique_lock<std::mutex> hold = shared.hold();
    // Tested before usb(), because close() clears that pointer too and a closed USB connection
    // would be reported as one of another kind.
    if (shared.closed()) throw vireo::NotConnectedError();
    if (shared.usb() == nullptr) throw vireo::Error("not a USB connection", -1);
    return use(*shared.usb());
  });
}

}  // namespace

extern "C" {

vireo_connection* vireo_local_connection_new(void) {
  return guarded<vireo_connection*>(nullptr, [] {
    return vireo_c::adoptConnection(std::make_unique<LocalConnection>());
  });
}

vireo_connection* vireo_usb_connection_new(void) {
  return guarded<vireo_connection*>(nullptr, [] {
    auto usb = std::make_unique<USBConnection>();
    // Taken before the move, which leaves usb empty.
    USBConnection* raw = usb.get();
    return vireo_c::adoptConnection(std::move(usb), raw);
  });
}

int vireo_usb_connection_search(vireo_connection* connection, uint16_t vendor, uint16_t product) {
  return vireo_usb_connection_search_serial(connection, vendor, product, nullptr);
}

// Returns 1 when the search succeeds, 0 when it does not, and -1 when the call itself fails.
int vireo_usb_connection_search_serial(vireo_connection* connection, uint16_t vendor,
                                       uint16_t product, const char* serial) {
  return withUsb(connection, -1, [&](USBConnection& usb) {
    return usb.search(vendor, product, serial != nullptr ? serial : "") ? 1 : 0;
  });
}

int vireo_usb_connection_packet_size(vireo_connection* connection) {
  return withUsb(connection, -1,
                 [](USBConnection& usb) { return static_cast<int>(usb.packetSize()); });
}

const char* vireo_usb_connection_speed(vireo_connection* connection) {
  return withUsb<const char*>(connection, nullptr,
                              [](USBConnection& usb) { return usbSpeedName(usb.speed()); });
}

// Waits for the lock, so a request under way finishes first. The handle stays valid, and clients
// sharing the connection find it closed.
void vireo_connection_close(vireo_connection* connection) {
  if (connection == nullptr) return;
  guardedVoid([&] {
    std::unique_lock<std::mutex> hold = connection->shared->hold();
    connection->shared->close();
  });
}

// Closes the connection for everyone, then frees only this handle. The shared object lives on,
// closed, until the last client or mount lets go of it.
void vireo_connection_delete(vireo_connection* connection) {
  if (connection == nullptr) return;
  vireo_connection_close(connection);
  delete connection;
}

}  // extern "C"
