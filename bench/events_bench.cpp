// From a post to the event's Rread at the sink, in the embedded server: each
// of N readers has a read held, the post answers them all, and each reader
// sends its next read (held again), as a watching client does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "server/orlop.h"
#include "wire/styx.h"

namespace {

// Feeds an embedded server directly, with no transport, and times a post answering N held reads.
// serve packs each request for the server, whose replies reach countRead, which counts the Rreads
// in the Seen given as context. Setup must leave one read held per reader before the timed loop,
// and each round sends the reads again, so the count can be checked at the end.
struct Seen {
  uint64_t events = 0;
};

int countRead(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head, uint16_t,
              const uint8_t*) {
  // The type byte follows the four-byte size, so a head needs more than 4 bytes to have one.
  // Replies to attach, walk and open pass uncounted.
  if (headLength > 4 && head[4] == styx::Rread) ++static_cast<Seen*>(server->context)->events;
  return 0;
}

bool serve(orlop::StyxServer& server, styx::StyxMessage m) {
  uint8_t bytes[128];
  const uint16_t length = styx::packMessage(m, bytes, sizeof bytes);
  return length != 0 && orlop::serverInput(&server, length, bytes) == 0;
}

void postToHeldReaders(benchmark::State& state) {
  const auto readers = static_cast<uint32_t>(state.range(0));
  orlop::StyxServer server;
  Seen seen;
  orlop::serverInit(&server, nullptr, countRead, &seen);
  orlop::StyxNode* events = orlop::createEventsFile(&server, nullptr, "events", 16, 32);
  styx::StyxMessage m;
  m.type = styx::Tattach;
  m.tag = 1;
  m.fid = 1;
  m.afid = styx::NOFID;
  m.uname = "nobody";
  m.aname = "";
  bool ready = events != nullptr && serve(server, m);
  styx::StyxMessage read;
  read.type = styx::Tread;
  read.count = 1024;
  for (uint32_t r = 0; r < readers && ready; ++r) {
    styx::StyxMessage walk;
    walk.type = styx::Twalk;
    walk.fid = 1;
    walk.newfid = 10 + r;
    walk.nwname = 1;
    walk.wname[0] = "events";
    styx::StyxMessage open;
    open.type = styx::Topen;
    open.fid = 10 + r;
    open.mode = styx::OREAD;
    read.fid = 10 + r;
    // The held reads are outstanding together, so each needs its own tag: four readers use fids 10
    // to 13 and tags 100 to 103.
    read.tag = static_cast<uint16_t>(100 + r);
    ready = serve(server, walk) && serve(server, open) && serve(server, read);
  }
  const uint8_t event[] = "button 1\n";
  for (auto _ : state) {
    // The length drops the string's closing zero: 9 bytes, not 10.
    orlop::postEvent(events, event, sizeof event - 1);
    for (uint32_t r = 0; r < readers; ++r) {
      read.fid = 10 + r;
      read.tag = static_cast<uint16_t>(100 + r);
      serve(server, read);
    }
  }
  // With 4 readers, 1000 rounds must give exactly 4000 Rreads.
  if (!ready || seen.events != static_cast<uint64_t>(state.iterations()) * readers) state.SkipWithError("events were lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * readers));
  orlop::serverRelease(&server);
}
BENCHMARK(postToHeldReaders)->Arg(1)->Arg(4);

}  // namespace
