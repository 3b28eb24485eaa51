/*
 * Follows the messages of one connection and turns them into trace lines, capture records and
 * figures. Sent bytes are cut into requests by the length in their first four bytes; received
 * bytes gather in reply_ until replyEnded() closes them or repliesSent() cuts them the same way. A
 * request waits in inFlight_ until a reply with its tag gives a round trip, so sent() has to come
 * before its answer is reported. Both directions end in show(), which serves the capture first,
 * then the sink. Nothing here locks, so calls on one tap must not overlap.
 */
#include "client/tap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client/capture_file.h"
#include "client/vireo.h"
#include "wire/bytes.h"
#include "wire/styx.h"

namespace vireo {
namespace {

// Tied to the 4 in the shifts below and to the 64 * 16 size of rtts_: changed alone, it puts round
// trips in the wrong bucket.
constexpr int BUCKETS_PER_OCTAVE = 16;

// The octave from the highest bit, the step within it from the next four:
// no floating point on a reply's path.
size_t bucketOf(uint64_t ns) {
  // Small values are their own bucket. This also keeps 0 from __builtin_clzll, which is undefined
  // for it, and the shift below from going negative.
  if (ns < BUCKETS_PER_OCTAVE) return static_cast<size_t>(ns);
  const int octave = 63 - __builtin_clzll(ns);
  // 1000 ns has highest bit 9; 1000 >> 5 is 31, its low four bits 15, so the bucket is 9 * 16 + 15
  // = 159. The largest value gives 63 * 16 + 15 = 1023, the last one in rtts_.
  const size_t step = static_cast<size_t>(ns >> (octave - 4)) & (BUCKETS_PER_OCTAVE - 1);
  return static_cast<size_t>(octave) * BUCKETS_PER_OCTAVE + step;
}

double upperEdgeSeconds(size_t bucket) {
  if (bucket < BUCKETS_PER_OCTAVE) return double(bucket + 1) * 1e-9;
  const size_t octave = bucket / BUCKETS_PER_OCTAVE;
  const size_t step = bucket % BUCKETS_PER_OCTAVE;
  // The exclusive end of the bucket: 159 gives (16 + 15 + 1) * 2^5 = 1024 ns.
  return std::ldexp(double(BUCKETS_PER_OCTAVE + step + 1), int(octave) - 4) * 1e-9;
}

// Writes value / 10^decimals with its decimals ("12.000345") at out;
// returns its length. snprintf's %f costs more than the message's line.
size_t putFixed(char* out, uint64_t value, int decimals) {
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  char digits[24];
  size_t n = 0;
  uint64_t whole = value / scale;
  uint64_t fraction = value % scale;
  do {
    digits[n++] = char('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  size_t at = 0;
  while (n > 0) out[at++] = digits[--n];
  out[at++] = '.';
  // Filled from the right so that leading zeros stay: 12000345 with 6 decimals leaves the fraction
  // 345, written 000345. No terminator follows.
  for (int i = decimals - 1; i >= 0; --i) {
    out[at + size_t(i)] = char('0' + fraction % 10);
    fraction /= 10;
  }
  return at + size_t(decimals);
}

uint64_t unixNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

Tap::Tap(Clock::time_point origin) : start_(origin) {
  // Origin may lie in the past, so the wall clock is carried back by the time since. It is read
  // only here; capture times add steady-clock differences to it and do not jump when the system
  // time is set.
  const auto sinceOrigin = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin);
  unixStartNs_ = unixNow() - static_cast<uint64_t>(sinceOrigin.count());
}
// Defined here, where CaptureFile is complete, as unique_ptr needs to delete it.
Tap::~Tap() = default;

void Tap::handshake(const std::string& request, Clock::time_point sent, const std::string& reply,
                    Clock::time_point answered) {
  handshakeRequest_ = request;
  handshakeReply_ = reply;
  handshakeSent_ = sent;
  handshakeAnswered_ = answered;
  // With sink and capture set aside, the usual path counts the handshake without showing it;
  // replayHandshake() does that later.
  const Sink sink = std::move(sink_);
  std::unique_ptr<CaptureFile> capture = std::move(capture_);
  // A moved-from std::function may still hold a target, so it is emptied explicitly.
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
  const int64_t rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          handshakeAnswered_ - handshakeSent_)
                          .count();
  // Calls show() rather than request() and reply(), which would count the handshake twice.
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
  // The old file is closed before the new one is made, so both may have the same path, and a
  // constructor that throws leaves no capture.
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
    if (size < 4 || size > styx::MAXMESSAGE) {
      // No message: shown as it is, and nothing is kept waiting for it.
      request(bytes + at, length - at, now);
      at = length;
      break;
    }
    if (size > length - at) break;
    request(bytes + at, size, now);
    at += size;
  }
  // Copied out before the swap, as bytes may point into partialRequest_ itself.
  std::string rest(reinterpret_cast<const char*>(bytes + at), length - at);
  partialRequest_.swap(rest);
}

void Tap::repliesSent(const uint8_t* bytes, size_t length) {
  received(bytes, length);
  while (reply_.size() >= 4) {
    const uint32_t size = styx::wirebytes::get32(reinterpret_cast<const uint8_t*>(reply_.data()));
    if (size < 4 || size > styx::MAXMESSAGE) {
      broken();
      return;
    }
    if (size > reply_.size()) return;
    reply(reinterpret_cast<const uint8_t*>(reply_.data()), size, Clock::now());
    reply_.erase(0, size);
  }
}

// Peaks are compared, not added, as they need not have come at the same time. A tap without round
// trips holds UINT64_MAX and 0 as its extremes, so it changes neither.
void Tap::absorb(const Tap& other) {
  counts_.requests += other.counts_.requests;
  counts_.replies += other.counts_.replies;
  counts_.bytesSent += other.counts_.bytesSent;
  counts_.bytesReceived += other.counts_.bytesReceived;
  counts_.errors += other.counts_.errors;
  counts_.maxInFlight = std::max(counts_.maxInFlight, other.counts_.maxInFlight);
  for (size_t b = 0; b < rtts_.size(); ++b) rtts_[b] += other.rtts_[b];
  rttCount_ += other.rttCount_;
  rttMinNs_ = std::min(rttMinNs_, other.rttMinNs_);
  rttMaxNs_ = std::max(rttMaxNs_, other.rttMaxNs_);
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
  int64_t rtt = -1;
  if (length >= styx::HEADERSIZE && bytes[4] == styx::Rerror) ++counts_.errors;
  if (length >= styx::HEADERSIZE) {
    const uint16_t tag = styx::wirebytes::get16(bytes + 5);
    // The first match is the oldest request with that tag; replies may come in any order.
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                           [tag](const Pending& p) { return p.tag == tag; });
    if (it != inFlight_.end()) {
      const uint64_t ns = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->sent).count());
      ++rtts_[bucketOf(ns)];
      ++rttCount_;
      rttMinNs_ = std::min(rttMinNs_, ns);
      rttMaxNs_ = std::max(rttMaxNs_, ns);
      rtt = static_cast<int64_t>(ns);
      inFlight_.erase(it);
    }
  }
  emit(false, bytes, length, now, rtt);
}

void Tap::emit(bool outgoing, const uint8_t* bytes, size_t length, Clock::time_point now,
               int64_t rttNs) {
  show(outgoing, bytes, length, now, rttNs, true, true);
}

void Tap::show(bool outgoing, const uint8_t* bytes, size_t length, Clock::time_point now,
               int64_t rttNs, bool toSink, bool toCapture) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  // A failed write ends the capture while trace and counts go on. A negative ns still adds up,
  // since unsigned addition wraps to the earlier time.
  if (toCapture && capture_ && !capture_->write(outgoing, bytes, length,
                                   unixStartNs_ + static_cast<uint64_t>(ns))) {
    capture_.reset();
  }
  if (!toSink || !sink_) return;
  char line[512];
  line[0] = outgoing ? '-' : '<';
  line[1] = outgoing ? '>' : '-';
  line[2] = ' ';
  // Before the origin only when the handshake is shown with its own time.
  size_t used = 3;
  if (ns < 0) line[used++] = '-';
  used += putFixed(line + used, static_cast<uint64_t>(ns < 0 ? -ns : ns) / 1000, 6);
  line[used++] = ' ';
  used += styx::formatMessage(bytes, length, line + used, sizeof line - used);
  // formatMessage leaves room: its lines end well before the buffer does.
  if (rttNs >= 0 && used + 40 < sizeof line) {
    line[used++] = ' ';
    line[used++] = '(';
    used += putFixed(line + used, static_cast<uint64_t>(rttNs) / 1000, 3);
    std::memcpy(line + used, " ms)", 4);
    used += 4;
  }
  // The line lives on this stack and has no terminator: a sink must copy what it keeps.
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
    // One bucket can settle several percentiles: a single trip of 1000 ns settles all three, its
    // edge of 1024 ns cut down to the maximum, 1000.
    while (next < 3 && double(seen) >= fractions[next] * double(rttCount_)) {
      *targets[next] = std::min(upperEdgeSeconds(b), s.rttMax);
      ++next;
    }
  }
  return s;
}

}  // namespace vireo
