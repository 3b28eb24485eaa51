// What passes over one connection, seen from the client: a decoded line per
// message, a pcapng capture for protocol analysers, and counts and round
// trips. The connection feeds it the bytes it sends and receives; nothing
// is formatted or written unless a trace sink or capture is set.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vireo {

class CaptureFile;

struct TapStats {
  uint64_t requests = 0;
  uint64_t replies = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t errors = 0;  // Rerror replies, and replies that were no message or missing
  uint32_t maxInFlight = 0;
  // Round trips in seconds, 0 before the first reply; percentiles are the
  // upper edge of their histogram bucket (within 1/16 of an octave).
  double rttMin = 0;
  double rttP50 = 0;
  double rttP90 = 0;
  double rttP99 = 0;
  double rttMax = 0;
};

class Tap {
 public:
  using Sink = std::function<void(const char* line, size_t length)>;

  using Clock = std::chrono::steady_clock;

  // Times in the trace count from origin.
  explicit Tap(Clock::time_point origin = Clock::now());
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // The session's Tversion and its answer, which went before the tap was
  // made: counted now, and shown first by a trace or capture begun before
  // any other message.
  void handshake(const std::string& request, Clock::time_point sent, const std::string& reply,
                 Clock::time_point answered);

  // Each message as one line, without a newline; an empty sink stops.
  void setTrace(Sink sink);
  bool tracing() const { return static_cast<bool>(sink_); }
  // Writes every message from now on to a new pcapng file at path (any
  // file there is replaced); an empty path stops and closes it. Throws
  // Error when the file cannot be made.
  void capture(const std::string& path);
  bool capturing() const { return capture_ != nullptr; }

  // The bytes of one transmit: one request or several back to back.
  void sent(const uint8_t* bytes, size_t length, Clock::time_point now = Clock::now());
  // Bytes of the current reply, in the order received.
  void received(const uint8_t* bytes, size_t length);
  // Reply bytes as a byte stream, each reply shown once whole: the
  // server's side, which writes replies rather than reading them.
  void repliesSent(const uint8_t* bytes, size_t length);
  // The current reply was read whole.
  void replyEnded(Clock::time_point now = Clock::now());
  // The stream no longer lines up: what was received of the current reply
  // is shown as it is.
  void broken();

  TapStats stats() const;
  // Adds other's counts and round trips to these: a server's total.
  void absorb(const Tap& other);

 private:
  struct Pending {
    uint16_t tag;
    Clock::time_point sent;
  };
  void request(const uint8_t* bytes, size_t length, Clock::time_point now);
  void reply(const uint8_t* bytes, size_t length, Clock::time_point now);
  // rttNs < 0: no round trip to show.
  void emit(bool outgoing, const uint8_t* bytes, size_t length, Clock::time_point now,
            int64_t rttNs);
  void show(bool outgoing, const uint8_t* bytes, size_t length, Clock::time_point now,
            int64_t rttNs, bool toSink, bool toCapture);
  void replayHandshake(bool toSink, bool toCapture);

  Sink sink_;
  std::unique_ptr<CaptureFile> capture_;
  Clock::time_point start_;
  uint64_t unixStartNs_;  // the wall clock at start_
  std::string handshakeRequest_;
  std::string handshakeReply_;
  Clock::time_point handshakeSent_;
  Clock::time_point handshakeAnswered_;
  std::string partialRequest_;  // a request split over transmits
  std::string reply_;
  std::vector<Pending> inFlight_;
  TapStats counts_;
  // Round trips by 16 buckets an octave of nanoseconds.
  std::array<uint64_t, 64 * 16> rtts_{};
  uint64_t rttCount_ = 0;
  uint64_t rttMinNs_ = UINT64_MAX;
  uint64_t rttMaxNs_ = 0;
};

}  // namespace vireo
