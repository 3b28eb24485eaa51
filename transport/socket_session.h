// One served connection apart from its socket: bytes come in, a stream
// carrier frames them for the connection's own tree of its device (the test
// device unless another is given), and replies wait in an output buffer.
// SocketServer drives it from its poll loop; the fuzz
// target drives it with no socket at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/orlop.h"
#include "server/stream_carrier.h"
#include "server/testdevice/testdevice.h"
#include "transport/device_source.h"

class SocketSession {
 public:
  SocketSession();
  ~SocketSession();
  SocketSession(const SocketSession&) = delete;
  SocketSession& operator=(const SocketSession&) = delete;

  // Builds the device (null: the test device). Sessions answer with the C
  // library's error texts, which a 9P2000 client maps to errno. False when
  // it cannot be built.
  bool start(uint32_t fidLimit, orlop::TraceSink trace, void* traceContext,
             std::shared_ptr<DeviceSource> device = nullptr);

  // Where the next received bytes go and how many fit; room is 0 only while
  // replies wait beyond the output limit and process() takes nothing.
  uint8_t* inputRoom(size_t* room);
  void received(size_t count);
  bool canReceive() const { return inputEnd_ - inputStart_ < input_.size(); }

  // Serves complete frames while fewer than outputLimit reply bytes wait.
  // consumed tells whether any frame was taken. False when the connection
  // must be closed: a size outside 7 to msize, bytes that are no request,
  // or a reply that could not be buffered.
  bool process(size_t outputLimit, bool* consumed);
  // An incomplete frame waits for its rest.
  bool partial() const;
  // A Tversion has been answered: the peer speaks 9P2000.
  bool established() const { return styx_.versioned; }
  uint32_t msize() const { return styx_.msize; }

  const char* output() const { return output_.data() + outputSent_; }
  size_t pendingOutput() const { return output_.size() - outputSent_; }
  void sent(size_t count);

 private:
  static int write(void* context, const uint8_t* bytes, size_t length);

  std::shared_ptr<DeviceSource> device_;
  orlop::StyxServer styx_{};
  orlop::StreamCarrier carrier_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> frame_;
  size_t outputLimit_ = 0;
  size_t inputStart_ = 0;
  size_t inputEnd_ = 0;
  std::string output_;
  size_t outputSent_ = 0;
  bool failed_ = false;  // a reply could not be buffered
};
