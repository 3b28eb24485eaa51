// One Tread through the embedded server: unpack, dispatch to the file's
// handler, pack the reply and hand it to the sink.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "server/orlop.h"
#include "server/testdevice/testdevice.h"
#include "wire/styx.h"

namespace {

struct Replies {
  uint8_t lastType = 0;
  uint64_t bytes = 0;
};

int countReply(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head,
               uint16_t dataLength, const uint8_t*) {
  auto* replies = static_cast<Replies*>(server->context);
  replies->lastType = headLength > 4 ? head[4] : 0;
  replies->bytes += headLength + dataLength;
  return 0;
}

// Packs and serves one request; true when it got the matching reply.
bool serve(orlop::StyxServer& server, Replies& replies, const styx::StyxMessage& request) {
  uint8_t bytes[256];
  const uint16_t length = styx::packMessage(request, bytes, sizeof bytes);
  if (length == 0) return false;
  replies.lastType = 0;
  return orlop::serverInput(&server, length, bytes) == 0 && replies.lastType == request.type + 1;
}

// Attaches fid 1 and opens "msg" for reading as fid 10.
bool openMessage(orlop::StyxServer& server, Replies& replies) {
  styx::StyxMessage attach;
  attach.type = styx::Tattach;
  attach.tag = 1;
  attach.fid = 1;
  attach.afid = styx::NOFID;
  attach.uname = "nobody";
  attach.aname = "";
  styx::StyxMessage walk;
  walk.type = styx::Twalk;
  walk.tag = 1;
  walk.fid = 1;
  walk.newfid = 10;
  walk.nwname = 1;
  walk.wname[0] = "msg";
  styx::StyxMessage open;
  open.type = styx::Topen;
  open.tag = 1;
  open.fid = 10;
  open.mode = styx::OREAD;
  return serve(server, replies, attach) && serve(server, replies, walk) &&
         serve(server, replies, open);
}

void serverInputTread(benchmark::State& state) {
  orlop::StyxServer server;
  Replies replies;
  if (orlop::buildTestDevice(server, countReply, &replies) == nullptr ||
      !openMessage(server, replies)) {
    state.SkipWithError("test device did not open msg");
    orlop::serverRelease(&server);
    return;
  }
  styx::StyxMessage read;
  read.type = styx::Tread;
  read.tag = 1;
  read.fid = 10;
  read.offset = 0;
  read.count = 1024;
  uint8_t packed[64];
  uint8_t work[64];
  const uint16_t length = styx::packMessage(read, packed, sizeof packed);
  replies.lastType = 0;
  for (auto _ : state) {
    // The server unpacks in place, so each round gets fresh bytes.
    std::memcpy(work, packed, length);
    int result = orlop::serverInput(&server, length, work);
    benchmark::DoNotOptimize(result);
  }
  if (length == 0 || replies.lastType != styx::Rread) state.SkipWithError("Tread got no Rread");
  orlop::serverRelease(&server);
}
BENCHMARK(serverInputTread);

}  // namespace
