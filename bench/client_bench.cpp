// Client transactions over a LocalConnection: the request packed, served by
// the in-process device, and the reply received and checked.
#include <benchmark/benchmark.h>

#include <string>

#include "client/vireo.h"
#include "transport/local_connection.h"

namespace {

constexpr uint32_t WORKING_DIRECTORY_FID = 2;

void clientStat(benchmark::State& state) {
  try {
    LocalConnection connection;
    vireo::Client client(&connection);
    for (auto _ : state) {
      vireo::Dirent entry = client.stat(WORKING_DIRECTORY_FID);
      benchmark::DoNotOptimize(entry);
    }
  } catch (const vireo::Error& error) {
    state.SkipWithError(error.message().c_str());
  }
}
BENCHMARK(clientStat);

// Walk, stat and clunk: the path-level stat a script makes.
void clientStatPath(benchmark::State& state) {
  try {
    LocalConnection connection;
    vireo::Client client(&connection);
    const std::string path("util");
    for (auto _ : state) {
      vireo::Dirent entry = client.stat(path);
      benchmark::DoNotOptimize(entry);
    }
  } catch (const vireo::Error& error) {
    state.SkipWithError(error.message().c_str());
  }
}
BENCHMARK(clientStatPath);

// Walk, open, two reads and a clunk: the path-level read a script makes.
void clientReadAllMessage(benchmark::State& state) {
  try {
    LocalConnection connection;
    vireo::Client client(&connection);
    std::string into;
    for (auto _ : state) {
      into.clear();
      int64_t count = client.readAll("msg", into, 32767);
      benchmark::DoNotOptimize(count);
    }
    if (into != "orlop test") state.SkipWithError("msg did not read back");
  } catch (const vireo::Error& error) {
    state.SkipWithError(error.message().c_str());
  }
}
BENCHMARK(clientReadAllMessage);

}  // namespace
