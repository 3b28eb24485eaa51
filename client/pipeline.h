// Several requests in flight on one connection: sent back to back, each
// under a tag of its own, their replies matched by tag in whatever order
// they come. A Tread may name where its data goes, and the data is then
// received straight there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <string>

#include "client/connection.h"
#include "client/reply.h"
#include "wire/styx.h"

namespace vireo {

class Pipeline {
 public:
  struct Reply {
    bool failed = false;   // an Rerror: error holds its text
    std::string error;
    // The checked reply; its texts point into the pipeline, a Tread's data
    // into its target when it named one. Valid until the next call.
    styx::StyxMessage message;
  };

  explicit Pipeline(Connection& connection);
  // Replies still owed are received and dropped, so that none is taken
  // for a later request's.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Packs a request for the next send() and returns its number; "message
  // too long" for one the connection cannot carry. A Tread with a target
  // gets its data (at most its count) written there.
  size_t add(const styx::StyxMessage& request, uint8_t* target = nullptr);
  // Transmits every request added since the last send.
  void send();
  // Receives replies until request n's has come and returns it. Throws on
  // a transport failure or a reply that fits no request in flight (the
  // connection is then distrusted).
  Reply& await(size_t n);
  // Request n's reply, thrown as Error when it was an Rerror.
  styx::StyxMessage& result(size_t n);
  // Receives every reply still owed.
  void drain();
  // Drops the answered requests numbered below the given one, which keeps
  // a long transfer's bookkeeping to its window; their numbers stay taken
  // and their replies are no longer to be asked for.
  void forget(size_t below);

  size_t size() const { return base_ + entries_.size(); }
  size_t inFlight() const { return inFlight_; }
  bool answered(size_t n) const { return entries_[n - base_].answered; }

 private:
  struct Entry {
    Expected expected{};
    uint8_t* target = nullptr;
    size_t at = 0;         // where its packed request starts in packed_
    uint16_t size = 0;
    bool sent = false;
    bool answered = false;
    bool direct = false;   // an Rread whose data went to the target
    // What callers use of the reply, kept as it was unpacked (in place,
    // so the bytes cannot be unpacked twice).
    uint8_t type = 0;
    uint8_t lastQidType = 0;
    uint16_t nwqid = 0;
    uint32_t count = 0;
    uint16_t nstat = 0;
    size_t dataAt = 0;     // Rread data or Rstat entry, within bytes
    std::string error;     // an Rerror's text
    std::string bytes;     // the reply (a direct Rread's head only)
  };
  void receiveOne();
  Entry* entryFor(uint16_t tag);
  void fail();

  Connection& connection_;
  // Entries keep offsets, not pointers, into their replies, so they may
  // move; most sequences fit the room reserved at the start.
  std::vector<Entry> entries_;
  size_t base_ = 0;     // number of the front entry
  size_t unsent_ = 0;   // index of the first entry not yet sent
  size_t inFlight_ = 0;
  bool broken_ = false;
  std::string packed_;   // requests added and not yet sent, back to back
  std::string one_;      // a single request, for transports that take one at a time
  Reply reply_;
};

}  // namespace vireo
