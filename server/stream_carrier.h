// StreamCarrier: serves one server over a byte stream (a UART, a socket).
// Bytes arrive in any chunking; the carrier gathers each size-prefixed
// frame into one bounded buffer, hands it to serverInput, and writes the
// reply's pieces out through a callback.
//
// Garbage on the line: a header whose size lies outside 7 to the buffer's
// capacity (or the msize a Tversion set, if smaller), whose type is not a
// request's or whose size no request of that type has, cannot begin a
// request. The carrier then drops bytes until the last seven it saw are
// such a header, and starts the next frame there. A pause of quietMs ends
// any dropping, and a frame whose header was not yet in: the first byte
// after it starts a frame. A frame paused after its header, and short of
// its end by at least a header's seven bytes, goes on with the bytes after
// the pause (a serial adapter that stalls), unless they begin with a
// request's header (a host that reset mid-request and sent a new request),
// which then starts the next frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/orlop.h"

namespace orlop {

// Writes length bytes to the line; returns 0 to go on, nonzero to have the
// carrier stop after the current request (its caller's output is full).
using CarrierWrite = int (*)(void* context, const uint8_t* bytes, size_t length);

// Makes the frame buffer hold at least size bytes, keeping the have bytes
// gathered; returns the buffer (moved or not), or null when memory runs out.
using CarrierGrow = uint8_t* (*)(void* context, uint32_t size, uint32_t have);

// The pause that ends garbage or a broken frame, unless set otherwise.
constexpr uint32_t CARRIER_QUIET_MS = 200;

struct StreamCarrier {
  StyxServer* server = nullptr;
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;        // the largest frame taken
  // carrierInit takes a buffer of capacity bytes. A caller that would rather
  // start small sets room (at least MIN_MSIZE) and grow after it; grow (given
  // writeContext) is then asked for more when a frame up to capacity needs it.
  uint32_t room = 0;
  CarrierGrow grow = nullptr;
  CarrierWrite write = nullptr;
  void* writeContext = nullptr;
  uint32_t quietMs = CARRIER_QUIET_MS;  // 0: no pause ends anything
  // For a line closed on garbage (a socket): a frame the server cannot read
  // ends the call, and nothing after it is served.
  bool stopAtUnreadable = false;
  uint32_t have = 0;            // bytes of the current frame gathered
  uint32_t size = 0;            // its size, once the first four are in
  bool discarding = false;
  bool heard = false;           // a byte has arrived (lastHeard is valid)
  bool stopAsked = false;
  uint32_t lastHeard = 0;       // when, in the caller's milliseconds
  uint32_t pausedAt = 0;        // bytes of the frame in before a pause, or 0
  // What the line lost, for a device's diagnostics: frames the server could
  // not read (dropped unanswered), and the times the carrier lost the frames'
  // boundaries and dropped bytes to find the next header.
  uint32_t unreadable = 0;
  uint32_t lostSync = 0;
};

// Prepares the carrier for server, whose sink must be carrierSink with the
// carrier as the server's context (give both to serverInit or the device's
// build). The largest frame is the smaller of capacity and the server's
// largest message, which is lowered to it, so that Tversion never grants
// more than a frame holds. A buffer smaller than MIN_MSIZE is refused (-1).
int carrierInit(StreamCarrier* carrier, StyxServer* server, uint8_t* buffer, uint32_t capacity,
                CarrierWrite write, void* writeContext);

// The ReplySink of a server carried by a StreamCarrier.
int carrierSink(StyxServer* server, uint16_t headLength, const uint8_t* head,
                uint16_t dataLength, const uint8_t* data);

// Result of carrierInput when the bytes held garbage: a header no request
// has (the carrier now drops input until the next one or a pause) or a
// frame the server could not read (dropped whole). A frame that grow found
// no memory for is dropped as a header no request has.
constexpr long CARRIER_GARBAGE = -1;

// Takes bytes heard at nowMs (any monotonic millisecond clock; it may wrap)
// and serves every request they complete. Returns the number of bytes
// taken: all of them, unless the write callback asked to stop, in which
// case the rest is to be given again later. CARRIER_GARBAGE when garbage
// was seen among them; all of them are then taken, stop or not, unless
// stopAtUnreadable ended the call at an unreadable frame.
long carrierInput(StreamCarrier* carrier, const uint8_t* bytes, size_t length, uint32_t nowMs);

// Forgets a frame begun and any garbage being dropped: the next byte starts
// a frame. For a line known to have restarted (a new connection).
void carrierReset(StreamCarrier* carrier);

// True while a frame has begun and not been completed.
inline bool carrierPartial(const StreamCarrier* carrier) {
  return carrier->have > 0 && !carrier->discarding;
}

}  // namespace orlop
