#include "client/tap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "client/capture_file.h"
#include "client/vireo.h"
#include "wire/bytes.h"
#include "wire/styx.h"

namespace vireo {
namespace {

constexpr int BUCKETS_PER_OCTAVE = 16;

size_t bucketOf(uint64_t ns) {
  if (ns == 0) return 0;
  const size_t b = static_cast<size_t>(std::log2(double(ns)) * BUCKETS_PER_OCTAVE) + 1;
  return std::min<size_t>(b, 64 * BUCKETS_PER_OCTAVE - 1);
}

double upperEdgeSeconds(size_t bucket) {
  return std::exp2(double(bucket) / BUCKETS_PER_OCTAVE) * 1e-9;
}

uint64_t unixNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

Tap::Tap(Clock::time_point origin) : start_(origin) {
  const auto sinceOrigin = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin);
  unixStartNs_ = unixNow() - static_cast<uint64_t>(sinceOrigin.count());
}
Tap::~Tap() = default;

void Tap::handshake(const std::string& request, Clock::time_point sent, const std::string& reply,
                    Clock::time_point answered) {
  handshakeRequest_ = request;
  handshakeReply_ = reply;
  handshakeSent_ = sent;
  handshakeAnswered_ = answered;
  const Sink sink = std::move(sink_);
  std::unique_ptr<CaptureFile> capture = std::move(capture_);
  sink_ = nullptr;
  this->sent(reinterpret_cast<const uint8_t*>(request.data()), request.size(), sent);
  received(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  replyEnded(answered);
  sink_ = sink;
  capture_ = std::move(capture);
}

void Tap::replayHandshake(bool toSink, bool toCapture) {
  // Shown after later messages it would be out of order.
  if (handshakeRequest_.empty() || counts_.requests != 1) return;
  const double rtt = std::chrono::duration<double>(handshakeAnswered_ - handshakeSent_).count();
  show(true, reinterpret_cast<const uint8_t*>(handshakeRequest_.data()), handshakeRequest_.size(),
       handshakeSent_, -1, toSink, toCapture);
  show(false, reinterpret_cast<const uint8_t*>(handshakeReply_.data()), handshakeReply_.size(),
       handshakeAnswered_, rtt, toSink, toCapture);
}

void Tap::setTrace(Sink sink) {
  const bool starting = !sink_ && sink;
  sink_ = std::move(sink);
  if (starting) replayHandshake(true, false);
}

void Tap::capture(const std::string& path) {
  capture_.reset();
  if (path.empty()) return;
  capture_ = std::make_unique<CaptureFile>(path);
  replayHandshake(false, true);
}

void Tap::sent(const uint8_t* bytes, size_t length, Clock::time_point now) {
  counts_.bytesSent += length;
  // A transmit normally holds whole requests; one split over two is put
  // back together before it is shown.
  if (!partialRequest_.empty()) {
    partialRequest_.append(reinterpret_cast<const char*>(bytes), length);
    bytes = reinterpret_cast<const uint8_t*>(partialRequest_.data());
    length = partialRequest_.size();
  }
  size_t at = 0;
  while (length - at >= 4) {
    const uint32_t size = styx::wirebytes::get32(bytes + at);
    if (size < 4 || size > length - at) break;
    request(bytes + at, size, now);
    at += size;
  }
  std::string rest(reinterpret_cast<const char*>(bytes + at), length - at);
  partialRequest_.swap(rest);
}

void Tap::request(const uint8_t* bytes, size_t length, Clock::time_point now) {
  ++counts_.requests;
  if (length >= styx::HEADERSIZE) {
    inFlight_.push_back({styx::wirebytes::get16(bytes + 5), now});
    counts_.maxInFlight = std::max<uint32_t>(counts_.maxInFlight,
                                             static_cast<uint32_t>(inFlight_.size()));
  }
  emit(true, bytes, length, now, -1);
}

void Tap::received(const uint8_t* bytes, size_t length) {
  counts_.bytesReceived += length;
  reply_.append(reinterpret_cast<const char*>(bytes), length);
}

void Tap::replyEnded(Clock::time_point now) {
  if (reply_.empty()) return;
  reply(reinterpret_cast<const uint8_t*>(reply_.data()), reply_.size(), now);
  reply_.clear();
}

void Tap::broken() {
  ++counts_.errors;
  replyEnded();
  partialRequest_.clear();
}

void Tap::reply(const uint8_t* bytes, size_t length, Clock::time_point now) {
  ++counts_.replies;
  double rtt = -1;
  if (length >= styx::HEADERSIZE && bytes[4] == styx::Rerror) ++counts_.errors;
  if (length >= styx::HEADERSIZE) {
    const uint16_t tag = styx::wirebytes::get16(bytes + 5);
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                           [tag](const Pending& p) { return p.tag == tag; });
    if (it != inFlight_.end()) {
      const uint64_t ns = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->sent).count());
      ++rtts_[bucketOf(ns)];
      ++rttCount_;
      rttMinNs_ = std::min(rttMinNs_, ns);
      rttMaxNs_ = std::max(rttMaxNs_, ns);
      rtt = double(ns) * 1e-9;
      inFlight_.erase(it);
    }
  }
  emit(false, bytes, length, now, rtt);
}

void Tap::emit(bool outgoing, const uint8_t* bytes, size_t length, Clock::time_point now,
               double rtt) {
  show(outgoing, bytes, length, now, rtt, true, true);
}

void Tap::show(bool outgoing, const uint8_t* bytes, size_t length, Clock::time_point now,
               double rtt, bool toSink, bool toCapture) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  if (toCapture && capture_ && !capture_->write(outgoing, bytes, length,
                                   unixStartNs_ + static_cast<uint64_t>(ns))) {
    capture_.reset();
  }
  if (!toSink || !sink_) return;
  char line[512];
  const double t = std::chrono::duration<double>(now - start_).count();
  int n = std::snprintf(line, sizeof line, "%s %.6f ", outgoing ? "->" : "<-", t);
  size_t used = n > 0 ? static_cast<size_t>(n) : 0;
  used += styx::formatMessage(bytes, length, line + used, sizeof line - used);
  if (rtt >= 0 && used < sizeof line) {
    n = std::snprintf(line + used, sizeof line - used, " (%.3f ms)", rtt * 1e3);
    if (n > 0) used = std::min(sizeof line - 1, used + static_cast<size_t>(n));
  }
  sink_(line, used);
}

TapStats Tap::stats() const {
  TapStats s = counts_;
  if (rttCount_ == 0) return s;
  s.rttMin = double(rttMinNs_) * 1e-9;
  s.rttMax = double(rttMaxNs_) * 1e-9;
  double* targets[] = {&s.rttP50, &s.rttP90, &s.rttP99};
  const double fractions[] = {0.50, 0.90, 0.99};
  uint64_t seen = 0;
  size_t next = 0;
  for (size_t b = 0; b < rtts_.size() && next < 3; ++b) {
    seen += rtts_[b];
    while (next < 3 && double(seen) >= fractions[next] * double(rttCount_)) {
      *targets[next] = std::min(upperEdgeSeconds(b), s.rttMax);
      ++next;
    }
  }
  return s;
}

}  // namespace vireo
