#include "gadget/carrier.h"

#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gadget {

namespace {

// Transfers that fail one after another for a reason other than the
// endpoint going away; beyond this the carrier waits for the next enable
// instead of spinning on a broken endpoint.
constexpr unsigned kMaxFailures = 8;

// No read is posted while this many replies wait for the host, the one
// being written included: the largest window vireo keeps, and a cap on
// the memory the waiting ones take.
constexpr size_t kMaxQueuedReplies = 64;
constexpr size_t kMaxQueuedBytes = 1 << 20;

const char* eventName(uint8_t type) {
  switch (type) {
    case FUNCTIONFS_BIND: return "bound";
    case FUNCTIONFS_UNBIND: return "unbound";
    case FUNCTIONFS_ENABLE: return "enabled";
    case FUNCTIONFS_DISABLE: return "disabled";
    case FUNCTIONFS_SETUP: return "control request refused";
    case FUNCTIONFS_SUSPEND: return "suspended";
    case FUNCTIONFS_RESUME: return "resumed";
  }
  return "unknown event";
}

}  // namespace

GadgetCarrier::GadgetCarrier(orlop::StyxServer& server, EndpointPort& port, GadgetLog log)
    : server_(server),
      port_(port),
      log_(std::move(log)),
      savedSink_(server.sink),
      savedContext_(server.context) {
  server_.sink = &GadgetCarrier::acceptReply;
  server_.context = this;
}

GadgetCarrier::~GadgetCarrier() {
  server_.sink = savedSink_;
  server_.context = savedContext_;
}

void GadgetCarrier::note(const std::string& text) const {
  if (log_) log_(text);
}

void GadgetCarrier::event(uint8_t type, uint8_t setupRequestType) {
  switch (type) {
    case FUNCTIONFS_ENABLE: {
      stop();
      enabled_ = true;
      failures_ = 0;
      const uint16_t packet = port_.packetSize();
      packetSize_ = packet != 0 ? packet : kHighSpeedPacket;
      assembler_.reset(packetSize_);
      note(std::string("enabled, ") + std::to_string(packetSize_) + "-byte packets" +
           (packet == 0 ? " (assumed: the endpoint did not say)" : ""));
      resume();
      return;
    }
    case FUNCTIONFS_DISABLE:
    case FUNCTIONFS_UNBIND:
      enabled_ = false;
      stop();
      break;
    case FUNCTIONFS_SETUP:
      port_.stallSetup((setupRequestType & 0x80) != 0);
      break;
    default:
      break;  // bind, suspend and resume change nothing here
  }
  note(eventName(type));
}

// Whatever is in flight or queued belongs to the session that just ended.
void GadgetCarrier::stop() {
  replies_.clear();
  queuedBytes_ = 0;
  assembler_.reset(packetSize_);
  const bool cancel = (reading_ && !readStale_) || (writing_ && !writeStale_);
  readStale_ = readStale_ || reading_;
  writeStale_ = writeStale_ || writing_;
  if (cancel) port_.cancel();
}

bool GadgetCarrier::queueFull() const {
  return repliesQueued() >= kMaxQueuedReplies || queuedBytes_ >= kMaxQueuedBytes;
}

// Starts whatever can run now: the oldest reply's write, and the next read
// unless the queue is full.
void GadgetCarrier::resume() {
  if (!enabled_) return;
  if (!writing_ && !replies_.empty()) startWrite();
  if (enabled_ && !reading_ && !queueFull()) startRead(assembler_.nextRead());
}

void GadgetCarrier::startRead(size_t length) {
  readLength_ = length;
  const int result = port_.submitRead(length);
  reading_ = result == 0;
  if (result != 0 && result != -EAGAIN) note(std::string("cannot read: ") + std::strerror(-result));
}

void GadgetCarrier::startWrite() {
  inFlight_ = std::move(replies_.front());
  replies_.pop_front();
  queuedBytes_ -= inFlight_.size();
  const int result = port_.submitWrite(inFlight_.data(), inFlight_.size());
  writing_ = result == 0;
  if (result != 0 && result != -EAGAIN) note(std::string("cannot write: ") + std::strerror(-result));
}

// After a failure: false, having either carried on or chosen to wait for
// the next enable.
bool GadgetCarrier::succeeded(long result, const char* what) {
  if (result >= 0) {
    failures_ = 0;
    return true;
  }
  // ESHUTDOWN: the endpoint was disabled; its event follows, and the next
  // enable starts reading again.
  if (result == -ESHUTDOWN) {
    enabled_ = false;
    return false;
  }
  note(std::string(what) + " failed: " + std::strerror(static_cast<int>(-result)));
  if (++failures_ == kMaxFailures) {
    note("the endpoints keep failing; waiting for the host to enable the function again");
    enabled_ = false;
    return false;
  }
  resume();
  return false;
}

void GadgetCarrier::readDone(long result, const uint8_t* data) {
  reading_ = false;
  if (readStale_) {
    readStale_ = false;
    // Disabling an endpoint ends its transfers, so a read that still
    // brought bytes ran on the endpoint as enabled again: they are the new
    // host's first, and start a transfer.
    if (result > 0 && enabled_) {
      failures_ = 0;
      return gathered(assembler_.addFirst(data, static_cast<size_t>(result), readLength_));
    }
    return resume();
  }
  if (!enabled_) return;
  if (result < 0) assembler_.reset(packetSize_);
  if (!succeeded(result, "bulk read")) return;
  gathered(assembler_.add(data, static_cast<size_t>(result)));
}

void GadgetCarrier::gathered(RequestAssembler::Outcome outcome) {
  if (outcome == RequestAssembler::kDiscarded) ++discarded_;
  if (outcome == RequestAssembler::kRequest) serve();
  resume();
}

void GadgetCarrier::serve() {
  reply_.clear();
  ++served_;
  orlop::serverInput(&server_, assembler_.requestSize(), assembler_.request());
  // A request the server could not unpack has no reply; the host's wait
  // for one times out.
  if (reply_.empty()) return;
  reply_.resize(replyTransferLength(reply_.size(), packetSize_), kFiller);
  queuedBytes_ += reply_.size();
  replies_.push_back(std::move(reply_));
  reply_ = {};
}

void GadgetCarrier::writeDone(long result) {
  writing_ = false;
  if (writeStale_) {
    writeStale_ = false;
    return resume();
  }
  if (!enabled_) return;
  // A failed write loses its reply; the host's wait for it times out.
  if (succeeded(result, "bulk write")) resume();
}

int GadgetCarrier::acceptReply(orlop::StyxServer* server, uint16_t headLength,
                               const uint8_t* head, uint16_t dataLength, const uint8_t* data) {
  GadgetCarrier* carrier = static_cast<GadgetCarrier*>(server->context);
  if (head != nullptr) carrier->reply_.insert(carrier->reply_.end(), head, head + headLength);
  if (data != nullptr) carrier->reply_.insert(carrier->reply_.end(), data, data + dataLength);
  return 0;
}

int handleFunctionFsEvents(int ep0, GadgetCarrier& carrier) {
  usb_functionfs_event events[8];
  const ssize_t n = read(ep0, events, sizeof events);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -errno;
  for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
    carrier.event(events[i].type, events[i].u.setup.bRequestType);
  }
  return 0;
}

}  // namespace gadget
