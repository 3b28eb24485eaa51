// The client over loopback sockets, printed beside the machine's own limits
// measured in the same run: messages and round trips per path operation,
// small-operation latency against a raw ping-pong, and bulk MB/s of a file
// that does no work against a raw stream. Figures only; nothing is judged.
//
//   wicket_transport_bench [--quick]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_loopback_c.h"
#include "bench/zero_server.h"
#include "client/tests/test_connections.h"
#include "client/vireo.h"
#include "transport/socket_connection.h"
#include "serve/serve.h"

namespace {

using Clock = std::chrono::steady_clock;

// Prints three tables, each setting the client's figures beside a reference: messages and round
// trips per operation, small-operation latency against a raw ping-pong, and bulk rates against a
// raw stream. main starts a TCP and a Unix server of each kind, and hands their addresses to
// countMessages, latency and bandwidth. These open a new connection for each setting they compare,
// so no setting inherits another's session. The raw figure is taken first in latency and
// bandwidth, since the ratios printed after it divide by it.
double medianSeconds(const std::function<void()>& call, int rounds) {
  std::vector<double> times(static_cast<size_t>(rounds));
  // One call goes untimed, so that first-use costs stay out of the samples.
  call();
  for (double& t : times) {
    const auto start = Clock::now();
    call();
    t = std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Only the middle element has to be in its sorted place, so a full sort is not needed. With 2000
  // rounds it is index 1000, the upper of the two middle values.
  std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
  return times[static_cast<size_t>(rounds / 2)];
}

// One row of the tables: the label as printed, and the call made on a client that is already
// connected.
struct Operation {
  const char* name;
  std::function<void(vireo::Client&)> call;
};

// The order matters: latency takes the first three entries by index, while countMessages runs the
// whole list. Put a new small operation among the first three only if it should replace one of
// them there.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> list = {
      {"stat(\"util\")", [](vireo::Client& c) { c.stat(std::string("util")); }},
      {"readAll(\"msg\")",
       [](vireo::Client& c) {
         std::string s;
         c.readAll("msg", s, 32767);
       }},
      {"writeAll(\"util/u32\", \"7\")", [](vireo::Client& c) { c.writeAll("util/u32", "7"); }},
      {"Directory(\"util\")", [](vireo::Client& c) { vireo::Directory d(&c, "util"); }},
      {"readAll 1 MiB of lg/dataout",
       [](vireo::Client& c) {
         std::string s;
         c.readAll("lg/dataout", s, 1 << 20);
       }},
  };
  return list;
}

void countMessages(const std::string& address) {
  std::printf("Messages and round trips per call (TCP, window 8)\n");
  std::printf("  %-30s %16s %16s\n", "", "one at a time", "by default");
  for (const Operation& op : operations()) {
    // First index: 0 one at a time, 1 pipelined. Second index: 0 messages, 1 round trips.
    int counts[2][2];
    for (int pipelined = 0; pipelined < 2; ++pipelined) {
      SocketConnection socket(address);
      vireotest::RecordingConnection counting(socket);
      // Sockets pipeline unless told not to.
      if (pipelined == 0) counting.setPipelining(false);
      vireo::Client client(&counting);
      // Comes between building the client and the call, to keep the session's setup apart from the
      // operation's own messages.
      counting.take();
      op.call(client);
      counts[pipelined][0] = static_cast<int>(counting.log.size());
      counts[pipelined][1] = counting.roundTrips;
    }
    std::printf("  %-30s %7d msg %3d rt %7d msg %3d rt\n", op.name, counts[0][0], counts[0][1],
                counts[1][0], counts[1][1]);
  }
}

// rawPath must name the same kind of socket as address, or the ratios compare different things;
// null means TCP.
void latency(const char* label, const std::string& address, const char* rawPath, int rounds) {
  const double raw = raw_ping_pong_seconds(rawPath, rounds);
  std::printf("%s: raw 16-byte ping-pong %.1f us (median of %d)\n", label, raw * 1e6, rounds);
  std::printf("  %-30s %12s %8s %12s %8s %10s\n", "", "one at a time", "x raw", "pipelined",
              "x raw", "ops/s");
  for (size_t i = 0; i < 3; ++i) {
    const Operation& op = operations()[i];
    double seconds[2];
    for (int pipelined = 0; pipelined < 2; ++pipelined) {
      SocketConnection socket(address);
      socket.setPipelining(pipelined != 0);
      vireo::Client client(&socket);
      // The client lives through all the rounds, so connecting and attaching are not part of the
      // time.
      seconds[pipelined] = medianSeconds([&] { op.call(client); }, rounds);
    }
    // With a raw round trip of 10 us, an operation taking 30 us shows as 3.00x. The last column is
    // the inverse of the pipelined median, so 50 us gives 20000 ops/s.
    std::printf("  %-30s %10.1f us %7.2fx %10.1f us %7.2fx %10.0f\n", op.name, seconds[0] * 1e6,
                seconds[0] / raw, seconds[1] * 1e6, seconds[1] / raw, 1 / seconds[1]);
  }
}

// Reads total bytes of "zero", writes them to "sink" and reads them again, for three window sizes.
// All the rates are set against a single raw stream of the same total.
void bandwidth(const char* label, const std::string& address, const char* rawPath, size_t total) {
  const double raw = raw_stream_bytes_per_second(rawPath, total);
  std::printf("%s: raw stream %.0f MB/s\n", label, raw / 1e6);
  for (uint32_t window : {1u, 4u, 8u}) {
    SocketConnection socket(address);
    socket.setPipelining(true);
    socket.setWindow(window);
    vireo::Client client(&socket);
    std::string into;
    // Room for the whole transfer is set aside before the clock starts, so the string need not
    // grow and copy itself while being timed.
    into.reserve(total + 65536);
    auto start = Clock::now();
    const int64_t got = client.readAll("zero", into, static_cast<int64_t>(total));
    const double readSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    const uint64_t taken = client.writeAll("sink", into);
    const double writeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The first read fills fresh memory, a page fault every 4 KiB; the
    // write, like the raw stream, moves memory already touched. A second
    // read into the same room shows the transfer without the faults.
    into.clear();
    start = Clock::now();
    const int64_t again = client.readAll("zero", into, static_cast<int64_t>(total));
    const double againSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The rates below divide the full total by the time, so a short transfer would print a figure
    // too high. Such a window is reported and skipped, and the next one still runs.
    if (static_cast<size_t>(got) != total || taken != total || static_cast<size_t>(again) != total) {
      std::printf("  window %u: short transfer (%lld read, %llu written)\n", window,
                  static_cast<long long>(got), static_cast<unsigned long long>(taken));
      continue;
    }
    // MB here means 1e6 bytes, though total is in MiB: 64 MiB is 67108864 bytes, which in 0.05 s
    // makes 1342 MB/s.
    const double bytes = static_cast<double>(total);
    std::printf("  window %u: read %.0f MB/s (%.2f of raw), into touched room %.0f MB/s (%.2f),"
                " write %.0f MB/s (%.2f of raw)\n",
                window, bytes / readSeconds / 1e6, bytes / readSeconds / raw,
                bytes / againSeconds / 1e6, bytes / againSeconds / raw,
                bytes / writeSeconds / 1e6, bytes / writeSeconds / raw);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 2000 : 20000;
  const size_t total = quick ? (16u << 20) : (64u << 20);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array. A fresh
  // folder keeps the socket paths of two runs apart.
  char folder[] = "/tmp/wicket-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string unixServed = std::string(folder) + "/served";
  const std::string unixZero = std::string(folder) + "/zero";
  const std::string unixRaw = std::string(folder) + "/raw";
  try {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
      std::printf("load average %.2f %.2f %.2f, %u cores\n\n", load[0], load[1], load[2],
                  std::thread::hardware_concurrency());
    }
    SocketServerOptions tcp;
    // Port 0 lets the system pick a free one, so clients must ask the server's address() for the
    // real port.
    tcp.address = "127.0.0.1:0";
    tcp.traceFd = -1;
    // Copied from the TCP options, so that the two servers differ in address alone.
    SocketServerOptions local = tcp;
    local.address = unixServed;
    SocketServer tcpServer(tcp), unixServer(local);
    std::thread tcpThread([&] { tcpServer.run(); });
    std::thread unixThread([&] { unixServer.run(); });
    ZeroServer tcpZero("127.0.0.1:0", total), unixZeroServer(unixZero, total);

    countMessages(tcpServer.address());
    std::printf("\nSmall operations against wicket serve's loop\n");
    latency("TCP", tcpServer.address(), nullptr, rounds);
    latency("Unix", unixServer.address(), unixRaw.c_str(), rounds);
    std::printf("\nBulk %zu MiB of a file that does no work (one orlop session per connection)\n",
                total >> 20);
    bandwidth("TCP", tcpZero.address(), nullptr, total);
    bandwidth("Unix", unixZeroServer.address(), unixRaw.c_str(), total);

    // Both stops come before the joins, since a join waits for run to return. The threads hold
    // references to the servers, so they must end before this block does.
    tcpServer.stop();
    unixServer.stop();
    tcpThread.join();
    unixThread.join();
  } catch (const vireo::Error& error) {
    std::fprintf(stderr, "wicket_transport_bench: %s\n", error.message().c_str());
    rmdir(folder);
    return 1;
  }
  // rmdir removes only an empty folder. By now the servers have been destroyed with the block
  // above, and the raw measurements have unlinked their own socket.
  rmdir(folder);
  return 0;
}
