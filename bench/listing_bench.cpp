// Listing a directory of Arg entries, 512 bytes a read: through the server
// alone, and through the client on an in-process connection. The time per
// entry should not grow with the directory.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "client/vireo.h"
#include "server/orlop.h"
#include "transport/device_source.h"
#include "transport/local_connection.h"
#include "wire/styx.h"

namespace {

// A root holding "d", a directory of text files. The names outlive every
// tree built from them.
class ListedDevice : public DeviceSource {
 public:
  explicit ListedDevice(size_t entries) {
    // Counting from 100000 keeps the names one length, entry100000 to entry109999 for 10000
    // entries, so an entry's size does not vary with its index.
    for (size_t i = 0; i < entries; ++i) names_.push_back("entry" + std::to_string(100000 + i));
  }
  // Builds the tree afresh from names_, so one device can serve several servers. After the first
  // failed creation the && skips the rest, and the half-built server is released before false is
  // returned.
  bool build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) override {
    if (orlop::serverInit(&server, nullptr, sink, context) != 0) return false;
    orlop::StyxNode* dir = orlop::createDirectory(&server, nullptr, "d");
    bool built = dir != nullptr;
    for (const std::string& name : names_) {
      built = built && orlop::createTextFile(&server, dir, name.c_str(), "x") != nullptr;
    }
    if (!built) orlop::serverRelease(&server);
    return built;
  }

 private:
  std::vector<std::string> names_;
};

void perEntry(benchmark::State& state, size_t entries) {
  // The rate is entries listed per second, and kInvert turns it into seconds per entry: 10 rounds
  // of 1000 entries in 0.01 s is 1e6 a second, shown as 1 us. Call it after the timed loop, when
  // the iteration count is final.
  state.counters["per_entry"] = benchmark::Counter(
      static_cast<double>(state.iterations() * entries),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// What the sink leaves for serve and the listing loop to look at: the type of the last reply and
// the length of its data.
struct Served {
  uint8_t lastType = 0;
  uint32_t lastCount = 0;
};

int keepLast(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head, uint16_t dataLength,
             const uint8_t*) {
  auto* served = static_cast<Served*>(server->context);
  served->lastType = headLength > 4 ? head[4] : 0;
  served->lastCount = dataLength;
  return 0;
}

bool serve(orlop::StyxServer& server, const styx::StyxMessage& request) {
  uint8_t bytes[64];
  const uint16_t length = styx::packMessage(request, bytes, sizeof bytes);
  auto* served = static_cast<Served*>(server.context);
  // Cleared first, so that a reply left from an earlier request cannot pass for this one's. A
  // reply's type is its request's plus one, so an Rerror fails the test below.
  served->lastType = 0;
  return length != 0 && orlop::serverInput(&server, length, bytes) == 0 &&
         served->lastType == request.type + 1;
}

void serverListing(benchmark::State& state) {
  const auto entries = static_cast<size_t>(state.range(0));
  ListedDevice device(entries);
  orlop::StyxServer server;
  Served served;
  styx::StyxMessage attach;
  attach.type = styx::Tattach;
  attach.fid = 1;
  attach.afid = styx::NOFID;
  styx::StyxMessage walk;
  walk.type = styx::Twalk;
  walk.fid = 1;
  // The walk goes to a new fid, leaving fid 1 at the root.
  walk.newfid = 10;
  walk.nwname = 1;
  walk.wname[0] = "d";
  styx::StyxMessage open;
  open.type = styx::Topen;
  open.fid = 10;
  open.mode = styx::OREAD;
  if (!device.build(server, keepLast, &served) || !serve(server, attach) || !serve(server, walk) ||
      !serve(server, open)) {
    state.SkipWithError("the directory did not open");
    orlop::serverRelease(&server);
    return;
  }
  styx::StyxMessage read;
  read.type = styx::Tread;
  read.fid = 10;
  read.count = 512;
  for (auto _ : state) {
    // Each round starts again from offset 0. A directory read must carry on where the last one
    // ended, so the offset grows by the bytes returned, not by the 512 asked for: after a reply of
    // 480 bytes the next read is at 480. An empty reply ends the listing.
    read.offset = 0;
    while (serve(server, read) && served.lastCount != 0) read.offset += served.lastCount;
  }
  perEntry(state, entries);
  orlop::serverRelease(&server);
}
BENCHMARK(serverListing)->Arg(100)->Arg(1000)->Arg(10000);

void clientListing(benchmark::State& state) {
  const auto entries = static_cast<size_t>(state.range(0));
  try {
    LocalConnection connection(std::make_shared<ListedDevice>(entries));
    vireo::Client client(&connection);
    for (auto _ : state) {
      // Built inside the loop, so that each round pays for a whole listing.
      vireo::Directory listing(&client, "/d");
      // A listing cut short would look fast, so a wrong count marks the run as failed.
      if (listing.entries().size() != entries) {
        state.SkipWithError("the listing lost entries");
        break;
      }
    }
    perEntry(state, entries);
  } catch (const vireo::Error& error) {
    state.SkipWithError(error.message().c_str());
  }
}
BENCHMARK(clientListing)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
