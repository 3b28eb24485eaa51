// What watching a connection costs: the path-level stat and readAll a
// script makes, with the connection bare (no tap code on its path at all),
// behind the binding's shared connection with nothing watching, tracing
// every message to a sink that drops the line, and capturing to a file;
// in process and over loopback TCP to a server on another thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "binding/c/handles.h"
#include "client/vireo.h"
#include "serve/serve.h"
#include "transport/local_connection.h"
#include "transport/socket_connection.h"

namespace {

enum Watch { BARE, UNWATCHED, TRACED, CAPTURED };

const char* const NAMES[] = {"bare", "unwatched", "traced", "captured"};

struct TcpServer {
  TcpServer() : server(options()), thread([this] { server.run(); }) {}
  ~TcpServer() {
    server.stop();
    thread.join();
  }
  static SocketServerOptions options() {
    SocketServerOptions o;
    o.address = "127.0.0.1:0";
    o.traceFd = -1;
    return o;
  }
  SocketServer server;
  std::thread thread;
};

TcpServer& tcpServer() {
  static TcpServer server;
  return server;
}

std::unique_ptr<vireo::Connection> transport(bool tcp) {
  if (tcp) return std::make_unique<SocketConnection>(tcpServer().server.address());
  return std::make_unique<LocalConnection>();
}

// The connection the client uses, watched as asked.
std::unique_ptr<vireo::Connection> watched(Watch watch, bool tcp, const std::string& capture) {
  if (watch == BARE) return transport(tcp);
  auto shared = std::make_unique<vireo_c::SharedConnection>(transport(tcp));
  if (watch == TRACED) {
    shared->tap().setTrace([](const char* line, size_t length) {
      benchmark::DoNotOptimize(line);
      benchmark::DoNotOptimize(length);
    });
  }
  if (watch == CAPTURED) shared->tap().capture(capture);
  return shared;
}

template <class Operation>
void run(benchmark::State& state, Operation operation) {
  const Watch watch = static_cast<Watch>(state.range(0));
  const bool tcp = state.range(1) != 0;
  const std::string capture = "/tmp/wicket-trace-bench-" + std::to_string(::getpid()) + ".pcapng";
  state.SetLabel(std::string(NAMES[watch]) + (tcp ? " tcp" : " local"));
  try {
    std::unique_ptr<vireo::Connection> connection = watched(watch, tcp, capture);
    if (tcp) connection->setPipelining(true);
    vireo::Client client(connection.get());
    for (auto _ : state) operation(client);
  } catch (const vireo::Error& error) {
    state.SkipWithError(error.message().c_str());
  }
  std::remove(capture.c_str());
}

void statPath(benchmark::State& state) {
  const std::string path("util");
  run(state, [&](vireo::Client& client) {
    vireo::Dirent entry = client.stat(path);
    benchmark::DoNotOptimize(entry);
  });
}

void readAllMessage(benchmark::State& state) {
  std::string into;
  run(state, [&](vireo::Client& client) {
    into.clear();
    benchmark::DoNotOptimize(client.readAll("msg", into, 32767));
  });
}

// Bare and unwatched alternate, so that drift over the run falls on both.
void cases(benchmark::internal::Benchmark* b) {
  for (int tcp : {0, 1}) {
    for (int round = 0; round < 2; ++round) {
      b->Args({BARE, tcp});
      b->Args({UNWATCHED, tcp});
    }
    b->Args({TRACED, tcp});
    b->Args({CAPTURED, tcp});
  }
}

BENCHMARK(statPath)->Apply(cases);
BENCHMARK(readAllMessage)->Apply(cases);

}  // namespace
