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
      if (!busy_) startRead(assembler_.nextRead());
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

// Whatever is in flight belongs to the session that just ended.
void GadgetCarrier::stop() {
  reply_.clear();
  assembler_.reset(packetSize_);
  if (busy_ && !stale_) {
    stale_ = true;
    port_.cancel();
  }
}

void GadgetCarrier::startRead(size_t length) {
  readLength_ = length;
  const int result = port_.submitRead(length);
  busy_ = result == 0;
  if (result != 0 && result != -EAGAIN) note(std::string("cannot read: ") + std::strerror(-result));
}

// Common to both directions: clears the transfer in flight, and after a
// failure either reads again or waits for the next enable.
void GadgetCarrier::finished(long result, const char* what) {
  busy_ = false;
  if (stale_) {
    stale_ = false;
    if (enabled_) startRead(assembler_.nextRead());
    return;
  }
  if (result >= 0) {
    failures_ = 0;
    return;
  }
  // ESHUTDOWN: the endpoint was disabled; its event follows, and the next
  // enable starts reading again.
  if (result == -ESHUTDOWN) {
    enabled_ = false;
    return;
  }
  note(std::string(what) + " failed: " + std::strerror(static_cast<int>(-result)));
  assembler_.reset(packetSize_);
  if (++failures_ == kMaxFailures) {
    note("the endpoints keep failing; waiting for the host to enable the function again");
    enabled_ = false;
    return;
  }
  if (enabled_) startRead(assembler_.nextRead());
}

void GadgetCarrier::readDone(long result, const uint8_t* data) {
  if (stale_ && result > 0 && enabled_) {
    // Disabling an endpoint ends its transfers, so a read that still
    // brought bytes ran on the endpoint as enabled again: they are the new
    // host's first, and start a transfer.
    busy_ = false;
    stale_ = false;
    failures_ = 0;
    return gathered(assembler_.addFirst(data, static_cast<size_t>(result), readLength_));
  }
  const bool wasStale = stale_;
  finished(result, "bulk read");
  if (wasStale || result < 0 || !enabled_) return;
  gathered(assembler_.add(data, static_cast<size_t>(result)));
}

void GadgetCarrier::gathered(RequestAssembler::Outcome outcome) {
  switch (outcome) {
    case RequestAssembler::kMore:
      return startRead(assembler_.nextRead());
    case RequestAssembler::kDiscarded:
      ++discarded_;
      return startRead(assembler_.nextRead());
    case RequestAssembler::kRequest:
      return serve();
  }
}

void GadgetCarrier::serve() {
  reply_.clear();
  ++served_;
  orlop::serverInput(&server_, assembler_.requestSize(), assembler_.request());
  // A request the server could not unpack has no reply; the host's wait
  // for one times out.
  if (reply_.empty()) return startRead(assembler_.nextRead());
  reply_.resize(replyTransferLength(reply_.size(), packetSize_), kFiller);
  const int result = port_.submitWrite(reply_.data(), reply_.size());
  busy_ = result == 0;
  if (result != 0) {
    if (result != -EAGAIN) note(std::string("cannot write: ") + std::strerror(-result));
    reply_.clear();
  }
}

void GadgetCarrier::writeDone(long result) {
  const bool wasStale = stale_;
  finished(result, "bulk write");
  reply_.clear();
  if (wasStale || result < 0 || !enabled_) return;
  startRead(assembler_.nextRead());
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
