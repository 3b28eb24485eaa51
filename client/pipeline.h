// Several requests in flight on one connection: sent back to back, each
// under a tag of its own, their replies matched by tag in whatever order
// they come. A Tread may name where its data goes, and the data is then
// received straight there. The bookkeeping lives in a room the connection
// keeps from one pipeline to the next, so a warm pipeline allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/connection.h"
#include "client/reply.h"
#include "wire/styx.h"

namespace vireo {

struct PipelineState;

class Pipeline {
 public:
  struct Reply {
    bool failed = false;   // an Rerror: error holds its text
    std::string error;
    // The checked reply; its texts point into the pipeline, a Tread's data
    // into its target when it named one. Valid until the next call.
    styx::StyxMessage message;
  };

  explicit Pipeline(Connection& connection) : Pipeline(connection, connection.traits()) {}
  // With the connection's traits, where the caller has them already.
  Pipeline(Connection& connection, const ConnectionTraits& traits);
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

  size_t size() const { return size_; }
  size_t inFlight() const { return inFlight_; }
  bool answered(size_t n) const;

 private:
  void receiveOne();
  void fail();
  // A stop came while replies were owed: flushes them; the connection stays
  // usable, the pipeline does not.
  void flushInFlight();

  Connection& connection_;
  const ConnectionTraits traits_;  // asked once: each asking is a virtual call
  // The connection's own room when no other pipeline holds it; a room of
  // this pipeline's otherwise.
  std::unique_ptr<PipelineState> state_;
  size_t base_ = 0;     // number of the front entry
  size_t size_ = 0;     // number of the next entry added
  size_t unsent_ = 0;   // number of the first entry not yet sent
  size_t inFlight_ = 0;
  bool broken_ = false;
};

}  // namespace vireo
