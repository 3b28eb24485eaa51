// The carrier between FunctionFS and an orlop server: it follows the
// function's events and, while the function is enabled, keeps an OUT read
// posted beside the IN write of the oldest reply, so the host may send
// requests ahead of reading replies. Requests are served in order and
// their replies, filled to whole packets, wait in a bounded queue; when it
// is full no OUT read is posted until the host has read replies. It runs
// on one thread; completions and events are handed to it by the loop that
// waits for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "gadget/descriptors.h"
#include "gadget/framing.h"
#include "server/orlop.h"

namespace gadget {

// The bulk endpoints as the carrier uses them: at most one read and one
// write in flight, finished later through GadgetCarrier::readDone or
// writeDone.
class EndpointPort {
 public:
  virtual ~EndpointPort() = default;
  // Of the bulk endpoints at the speed the function was enabled at; 0 when
  // it cannot be had.
  virtual uint16_t packetSize() = 0;
  // 0, or -errno when the transfer could not be started (-EAGAIN: the
  // endpoint is not enabled).
  virtual int submitRead(size_t length) = 0;
  virtual int submitWrite(const uint8_t* data, size_t length) = 0;
  // Ends the transfers in flight, which still finish (with an error).
  virtual void cancel() = 0;
  // Refuses the control request of a SETUP event (the carrier has none).
  virtual void stallSetup(bool deviceToHost) = 0;
};

using GadgetLog = std::function<void(const std::string&)>;

class GadgetCarrier {
 public:
  // Takes over the server's sink and context until destroyed; they are
  // given back then.
  GadgetCarrier(orlop::StyxServer& server, EndpointPort& port, GadgetLog log = {});
  ~GadgetCarrier();
  GadgetCarrier(const GadgetCarrier&) = delete;
  GadgetCarrier& operator=(const GadgetCarrier&) = delete;

  // One FunctionFS event (FUNCTIONFS_BIND and the others); setup is the
  // control request of a SETUP event.
  void event(uint8_t type, uint8_t setupRequestType = 0);
  // A transfer in flight finished: result bytes, or -errno.
  void readDone(long result, const uint8_t* data);
  void writeDone(long result);

  bool enabled() const { return enabled_; }
  bool busy() const { return reading_ || writing_; }
  // Replies not yet read by the host, the one being written included.
  size_t repliesQueued() const { return replies_.size() + (writing_ ? 1 : 0); }
  size_t packetSize() const { return packetSize_; }
  unsigned long requestsServed() const { return served_; }
  unsigned long transfersDiscarded() const { return discarded_; }

 private:
  static int acceptReply(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head,
                         uint16_t dataLength, const uint8_t* data);
  void stop();
  void resume();
  bool queueFull() const;
  void startRead(size_t length);
  void startWrite();
  void gathered(RequestAssembler::Outcome outcome);
  bool succeeded(long result, const char* what);
  void serve();
  void note(const std::string& text) const;

  orlop::StyxServer& server_;
  EndpointPort& port_;
  GadgetLog log_;
  orlop::ReplySink savedSink_;
  void* savedContext_;

  bool enabled_ = false;
  bool reading_ = false, writing_ = false;  // a transfer is in flight
  // It was started before the last enable or disable.
  bool readStale_ = false, writeStale_ = false;
  unsigned failures_ = 0;
  size_t packetSize_ = 0;
  size_t readLength_ = 0;  // of the read in flight
  RequestAssembler assembler_;
  std::vector<uint8_t> reply_;                // gathered from the server
  std::deque<std::vector<uint8_t>> replies_;  // waiting for the IN endpoint
  size_t queuedBytes_ = 0;
  std::vector<uint8_t> inFlight_;  // the write's bytes, kept until it finishes
  unsigned long served_ = 0;
  unsigned long discarded_ = 0;
};

// Reads the pending events from a FunctionFS ep0 (opened non-blocking) and
// hands each to the carrier. Returns 0, or -errno when ep0 failed.
int handleFunctionFsEvents(int ep0, GadgetCarrier& carrier);

}  // namespace gadget
