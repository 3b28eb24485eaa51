// One served connection apart from its socket: bytes come in, a stream
// carrier frames them for the connection's own tree of its device (the test
// device unless another is given), and replies wait in an output buffer.
// SocketServer drives it from its poll loop; the fuzz
// target drives it with no socket at all.
//
// An idle connection holds no buffer: received bytes land in a buffer of the
// thread's own and are framed at once, only a remainder the carrier could
// not take yet is kept, and the frame and reply buffers are made for the
// messages that need them (as large as those) and let go once empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/tap.h"
#include "serve/served_connection.h"
#include "server/orlop.h"
#include "server/stream_carrier.h"
#include "server/testdevice/testdevice.h"
#include "transport/device_source.h"

class SocketSession : public ServedConnection {
 public:
  SocketSession();
  ~SocketSession() override;
  SocketSession(const SocketSession&) = delete;
  SocketSession& operator=(const SocketSession&) = delete;

  // Builds the device (null: the test device). Sessions answer with the C
  // library's error texts, which a 9P2000 client maps to errno. False when
  // it cannot be built.
  // wake(wakeContext) comes from a thread that posted to the device; the
  // next process() applies the posts.
  bool start(uint32_t fidLimit, orlop::TraceSink trace, void* traceContext,
             std::shared_ptr<DeviceSource> device = nullptr, void (*wake)(void*) = nullptr,
             void* wakeContext = nullptr);

  // Where the next received bytes go and how many fit; room is 0 only while
  // bytes wait that process() could not take (replies beyond the output
  // limit). The room is the thread's: call process() after received()
  // before another session on this thread receives.
  uint8_t* inputRoom(size_t* room) override;
  void received(size_t count) override;
  bool canReceive() const override { return pendingInput() == 0; }

  // Serves complete frames while fewer than outputLimit reply bytes wait.
  // consumed tells whether any frame was taken. False when the connection
  // must be closed: a size outside 7 to msize, bytes that are no request,
  // or a reply or frame that could not be buffered.
  bool process(size_t outputLimit, bool* consumed) override;
  // An incomplete frame waits for its rest.
  bool partial() const override;
  // A Tversion has been answered: the peer speaks 9P2000.
  bool established() const override { return styx_.versioned; }
  uint32_t msize() const { return styx_.msize; }

  const char* output() const override { return output_.data() + outputSent_; }
  size_t pendingOutput() const override { return output_.size() - outputSent_; }
  void sent(size_t count) override;

  // Shows or counts every request taken and reply written from now on.
  void watch(std::unique_ptr<vireo::Tap> tap) override { tap_ = std::move(tap); }
  const vireo::Tap* tap() const override { return tap_.get(); }

  // Bytes held for this connection's input, frames and replies; for tests.
  size_t bufferedCapacity() const { return kept_.capacity() + frameSize_ + output_.capacity(); }

 private:
  static int write(void* context, const uint8_t* bytes, size_t length);
  static uint8_t* grow(void* context, uint32_t size, uint32_t have);
  size_t pendingInput() const { return inputEnd_ - inputStart_; }
  // Keeps what the carrier left in the thread's buffer, and lets go of
  // buffers a large message grew once nothing is pending.
  bool settle();

  std::shared_ptr<DeviceSource> device_;
  orlop::StyxServer styx_{};
  orlop::StreamCarrier carrier_;
  std::unique_ptr<uint8_t[]> frame_;
  uint32_t frameSize_ = 0;
  // Unframed input: in the thread's buffer right after received(), in kept_
  // once process() has left some of it.
  const uint8_t* input_ = nullptr;
  size_t inputStart_ = 0;
  size_t inputEnd_ = 0;
  std::string kept_;
  size_t outputLimit_ = 0;
  std::string output_;
  size_t outputSent_ = 0;
  bool failed_ = false;  // a reply or frame could not be buffered
  std::unique_ptr<vireo::Tap> tap_;
  size_t tapped_ = 0;  // bytes at the front of the pending input the tap has seen
};
