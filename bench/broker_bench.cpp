// The broker between clients and one device, against the same device
// reached straight, in the same run: the test device served by a socket
// server on loopback TCP (the device), a broker on it served on a Unix
// socket. Prints the median latency of one small request each way, the
// aggregate rate of 16 clients through the broker beside one pipelined
// client straight to the device, and the memory of idle downstream
// sessions. Figures only; nothing is judged.
//
//   wicket_broker_bench [--quick]
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/vireo.h"
#include "serve/broker/broker.h"
#include "serve/serve.h"
#include "transport/socket_connection.h"
#include "wire/bytes.h"
#include "wire/styx.h"

namespace {

using Clock = std::chrono::steady_clock;

class Served {
 public:
  explicit Served(SocketServerOptions options)
      : server_(std::move(options)), thread_([this] { server_.run(); }) {}
  ~Served() {
    server_.stop();
    thread_.join();
  }
  const std::string& address() const { return server_.address(); }

 private:
  SocketServer server_;
  std::thread thread_;
};

// A fid open on "msg" and Treads of it, one at a time.
struct Reader {
  explicit Reader(const std::string& address)
      : connection(address), client(&connection), file(&client, "msg", vireo::OpenMode::read()) {}
  void once() {
    into.clear();
    uint16_t count = 64;
    file.readAt(into, count, 0);
  }
  SocketConnection connection;
  vireo::Client client;
  vireo::File file;
  std::string into;
};

double medianMicros(Reader& reader, int rounds) {
  std::vector<double> times(static_cast<size_t>(rounds));
  for (double& t : times) {
    const auto start = Clock::now();
    reader.once();
    t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
  return times[static_cast<size_t>(rounds / 2)];
}

// Treads of "msg" kept `window` in flight on one connection for the time
// given; returns replies a second.
double pipelinedRate(const std::string& address, uint32_t window, double seconds) {
  SocketConnection connection(address);
  vireo::Client client(&connection);
  vireo::File file(&client, "msg", vireo::OpenMode::read());
  std::string batch;
  styx::StyxMessage m;
  m.type = styx::Tread;
  m.fid = file.handle().fid();
  m.count = 64;
  uint8_t frame[32];
  auto send = [&](uint16_t tag) {
    m.tag = tag;
    const uint16_t n = styx::packMessage(m, frame, sizeof frame);
    std::string bytes(reinterpret_cast<char*>(frame), n);
    uint32_t count = n;
    connection.transmit(bytes, count);
  };
  auto receive = [&] {
    std::string reply;
    uint32_t count = 4;
    connection.receive(reply, count);
    count = styx::wirebytes::get32(reinterpret_cast<const uint8_t*>(reply.data())) - 4;
    connection.receive(reply, count);
    connection.endReply();
    return styx::wirebytes::get16(reinterpret_cast<const uint8_t*>(reply.data()) + 5);
  };
  for (uint16_t tag = 100; tag < 100 + window; ++tag) send(tag);
  uint64_t answered = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    send(receive());
    ++answered;
  }
  for (uint32_t i = 0; i < window; ++i) receive();
  return static_cast<double>(answered) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// Sixteen clients, each reading one request at a time, together.
double sharedRate(const std::string& address, int clients, double seconds) {
  std::atomic<uint64_t> answered{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Reader reader(address);
      while (!go.load()) std::this_thread::yield();
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      uint64_t mine = 0;
      while (Clock::now() < end) {
        reader.once();
        ++mine;
      }
      answered += mine;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  return static_cast<double>(answered.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Opens sessions that version and attach, then idle; the growth of the
// process (broker and clients' sockets alike, both in this process) per
// session. The clients' side is a socket and a few bytes of its own.
void idleSessions(const std::string& address, int count) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(count) * 2 + 64;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<std::unique_ptr<SocketConnection>> held;
  std::vector<std::unique_ptr<vireo::Client>> clients;
  const long before = residentKiB();
  try {
    for (int i = 0; i < count; ++i) {
      held.emplace_back(new SocketConnection(address));
      clients.emplace_back(new vireo::Client(held.back().get()));
    }
  } catch (const vireo::Error& e) {
    std::printf("  after %zu sessions: %s\n", held.size(), e.message().c_str());
  }
  const long after = residentKiB();
  std::printf("  %zu idle sessions held at once: %.1f KiB each (the process's growth, "
              "clients included)\n",
              held.size(), held.empty() ? 0.0 : double(after - before) / double(held.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 2000 : 20000;
  const double seconds = quick ? 0.5 : 2.0;
  char folder[] = "/tmp/wicket-broker-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;

  SocketServerOptions device;
  device.address = "127.0.0.1:0";
  device.traceFd = -1;
  Served upstream(device);
  const std::string deviceAddress = upstream.address();
  SocketServerOptions brokered;
  brokered.address = std::string(folder) + "/board.sock";
  brokered.traceFd = -1;
  brokered.broker = std::make_shared<broker::Broker>(
      [deviceAddress] { return std::unique_ptr<vireo::Connection>(new SocketConnection(deviceAddress)); });
  {
    Served board(brokered);

    std::printf("== One Tread of msg, one at a time: median of %d, interleaved\n", rounds);
    Reader straight(deviceAddress), through(board.address());
    double direct = 0, broker = 0;
    for (int half = 0; half < 2; ++half) {
      direct += medianMicros(straight, rounds / 2) / 2;
      broker += medianMicros(through, rounds / 2) / 2;
    }
    std::printf("  straight to the device (TCP):     %7.1f us\n", direct);
    std::printf("  through the broker (Unix socket): %7.1f us  (%.2fx, %+.1f us)\n", broker,
                broker / direct, broker - direct);

    std::printf("== Aggregate Treads of msg a second, %.1f s each\n", seconds);
    const double one = pipelinedRate(deviceAddress, 8, seconds);
    std::printf("  one client straight, 8 in flight: %9.0f/s\n", one);
    const double shared = sharedRate(board.address(), 16, seconds);
    std::printf("  16 clients through the broker:    %9.0f/s  (%.0f%%)\n", shared,
                100.0 * shared / one);

    std::printf("== Idle downstream sessions\n");
    idleSessions(board.address(), quick ? 200 : 1000);
  }
  brokered.broker->shutdown();
  ::rmdir(folder);
  return 0;
}
