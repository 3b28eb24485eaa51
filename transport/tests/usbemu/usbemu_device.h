// The device side of the bulk framing, over a test device of its own:
// requests are gathered from OUT transfers by their size prefix, and each
// reply is queued followed by 0x01 filler up to a packet boundary. Replies
// go out in transfers: one IN transfer takes at most what is left of the
// transfer at the front, as a short packet ends a transfer on the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "server/orlop.h"

namespace usbemu {

class Device {
 public:
  static constexpr size_t kPacketSize = 64;

  bool build();  // the test device tree; false when it cannot be made
  void release();

  // One OUT transfer; true when it completed a request, which is served at
  // once. A request ends its transfer: what follows it there is filler.
  bool out(const uint8_t* bytes, size_t length);
  bool hasReply() const { return !outbound_.empty(); }
  // Up to room bytes of the transfer at the front; returns the number taken.
  size_t in(uint8_t* into, size_t room);

  void setSilent(bool silent) { silent_ = silent; }
  void setShort(bool shortReplies) { short_ = shortReplies; }
  // Splits each reply into transfers of a few bytes, the filler in the last.
  void setTrickle(bool trickle) { trickle_ = trickle; }
  void dropReplies() {
    outbound_.clear();
    sent_ = 0;
  }
  unsigned long fillerSeen() const { return fillerSeen_; }

 private:
  static int acceptReply(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head,
                         uint16_t dataLength, const uint8_t* data);
  void serve();

  orlop::StyxServer server_{};
  bool built_ = false;
  std::vector<uint8_t> request_;  // a request still coming in
  std::vector<uint8_t> reply_;    // the reply being assembled from its pieces
  void queue(const uint8_t* bytes, size_t length, size_t filler);

  std::deque<std::vector<uint8_t>> outbound_;  // transfers still to send
  size_t sent_ = 0;                           // of the one at the front
  bool silent_ = false;
  bool short_ = false;
  bool trickle_ = false;
  unsigned long fillerSeen_ = 0;
};

}  // namespace usbemu
