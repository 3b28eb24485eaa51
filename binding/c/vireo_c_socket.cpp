// Socket connections and the test device's socket server behind C handles.
#include "binding/c/vireo_c_socket.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "binding/c/handles.h"
#include "binding/c/vireo_c_broker.h"
#include "binding/c/vireo_c_device.h"
#include "transport/local_connection.h"
#include "transport/socket_connection.h"
#include "serve/serve.h"

// Wraps socket connections and socket servers in C handles, turning exceptions into null or -1
// through guarded. The server makers translate the C settings with optionsOf, then add either a
// device or a broker before building this handle. A broker reaches its device through a
// HandleConnection, which borrows the transport of an existing connection handle. Running blocks
// the calling thread until the server stops, while stop and delete may come from another thread;
// the mutex, condition and flag here coordinate run with delete.
struct vireo_socket_server {
  explicit vireo_socket_server(SocketServerOptions options)
      : broker(options.broker), server(std::move(options)) {}
  // Declared before server because members are initialised in declaration order: the pointer must
  // be copied out of options before options is moved into the server.
  std::shared_ptr<broker::Broker> broker;
  SocketServer server;
  // Deleting waits for a run on another thread to finish.
  std::mutex mutex;
  std::condition_variable idle;
  bool running = false;
};

extern "C" {

vireo_connection* vireo_socket_connection_new(const char* address, int timeout_ms) {
  if (address == nullptr) return nullptr;
  return vireo_c::guarded<vireo_connection*>(nullptr, [&] {
    int timeout = timeout_ms > 0 ? timeout_ms : SocketConnection::DEFAULT_TIMEOUT_MS;
    return vireo_c::adoptConnection(std::make_unique<SocketConnection>(address, timeout));
  });
}

vireo_socket_server* vireo_socket_server_open(const char* address,
                                              const vireo_socket_server_settings* settings) {
  return vireo_device_socket_server_new(address, settings, nullptr);
}

vireo_socket_server* vireo_socket_server_new(const char* address, int idle_timeout_ms,
                                             int frame_timeout_ms) {
  // Zeroed fields fall back to defaults in optionsOf, so only the two timeouts differ from a
  // server opened with null settings, and it gets one loop.
  vireo_socket_server_settings settings{};
  settings.idle_timeout_ms = idle_timeout_ms;
  settings.frame_timeout_ms = frame_timeout_ms;
  return vireo_socket_server_open(address, &settings);
}

const char* vireo_socket_server_address(const vireo_socket_server* server) {
  return server == nullptr ? nullptr : server->server.address().c_str();
}

size_t vireo_socket_server_clients(const vireo_socket_server* server) {
  return server == nullptr ? 0 : server->server.clientCount();
}

long vireo_socket_server_stats(vireo_socket_server* server, char* out, size_t capacity) {
  // A server that keeps no statistics is refused like a null one, without setting the last error.
  if (server == nullptr || !server->server.options().keepStats) return -1;
  return vireo_c::guarded(-1L, [&] {
    const std::string report = server->server.statsReport();
    // The comparison is strict to leave room for the NUL: a report of 100 characters needs a
    // capacity of 101. When it does not fit, nothing is written, but the length is still returned,
    // so the caller can ask again with a larger buffer.
    if (out != nullptr && report.size() < capacity) {
      std::memcpy(out, report.c_str(), report.size() + 1);
    }
    return static_cast<long>(report.size());
  });
}

int vireo_socket_server_run(vireo_socket_server* server) {
  if (server == nullptr) return -1;
  {
    std::lock_guard<std::mutex> hold(server->mutex);
    if (server->running) {
      // Not thrown: constructing the error is enough to record it as this thread's last error.
      vireo::Error("server is already running", -1);
      return -1;
    }
    server->running = true;
  }
  // The mutex is not held during the run, so a second run is refused at once instead of blocking.
  // Since guarded catches what the run throws, the flag is cleared after a failure too.
  int result = vireo_c::guarded(-1, [&] {
    server->server.run();
    return 0;
  });
  {
    std::lock_guard<std::mutex> hold(server->mutex);
    server->running = false;
  }
  server->idle.notify_all();
  return result;
}

void vireo_socket_server_stop(vireo_socket_server* server) {
  if (server != nullptr) server->server.stop();
}

void vireo_socket_server_delete(vireo_socket_server* server) {
  if (server == nullptr) return;
  // Stop has to come before the wait, which has no time limit and would otherwise last as long as
  // the run does. With no run under way the wait ends at once. Calling this from the thread inside
  // the run would wait for itself.
  server->server.stop();
  {
    std::unique_lock<std::mutex> hold(server->mutex);
    server->idle.wait(hold, [&] { return !server->running; });
  }
  delete server;
}

}  // extern "C"

vireo_connection* vireo_device_connection_new(std::shared_ptr<DeviceSource> device) noexcept {
  if (device == nullptr) return nullptr;
  return vireo_c::guarded<vireo_connection*>(nullptr, [&] {
    return vireo_c::adoptConnection(std::make_unique<LocalConnection>(std::move(device)));
  });
}

namespace {

// Counts and timeouts of 0 or less keep the default already in SocketServerOptions, and null
// settings act like all zeros. The address must not be null; both callers check it first.
SocketServerOptions optionsOf(const char* address, const vireo_socket_server_settings* settings) {
  vireo_socket_server_settings given{};
  if (settings != nullptr) given = *settings;
  SocketServerOptions options;
  options.address = address;
  if (given.handshake_timeout_ms > 0) options.handshakeTimeoutMs = given.handshake_timeout_ms;
  if (given.idle_timeout_ms > 0) options.idleTimeoutMs = given.idle_timeout_ms;
  if (given.frame_timeout_ms > 0) options.frameTimeoutMs = given.frame_timeout_ms;
  if (given.max_connections > 0) options.maxClients = given.max_connections;
  // Here 0 stands for one loop per core, so a plain count of 0 is raised to 1 to keep it from
  // meaning that; a count of 4 stays 4.
  options.loops = given.loop_per_core ? 0 : std::max(1u, given.loops);
  if (given.unix_mode != 0) options.unixMode = given.unix_mode;
  // The group has a flag of its own because 0 is a valid group id, whereas a mode of 0 can stand
  // for "not given".
  if (given.unix_group_given) options.unixGroup = given.unix_group;
  // Descriptor 2 is standard error; -1 turns the trace off.
  options.messageTraceFd = given.trace_messages ? 2 : -1;
  options.keepStats = given.keep_stats != 0;
  return options;
}

// A connection handle's transport as the broker's device link: every call
// under the handle's lock, and the handle kept alive as long as it is used.
class HandleConnection : public vireo::Connection {
 public:
  HandleConnection(vireo_connection_ref handle, std::shared_ptr<vireo_c::SharedConnection> shared)
      : handle_(std::move(handle)), shared_(std::move(shared)) {}
  const std::string& name() const override { return shared_->name(); }
  bool isConnected() const override { return shared_->isConnected(); }
  // The lock covers this one call, not a transmit together with the receive of its reply, so
  // keeping those paired is left to the user of the link.
  void receive(std::string& into, uint32_t& count) override {
    auto hold = shared_->hold();
    shared_->receive(into, count);
  }
  void transmit(std::string& bytes, uint32_t& count) override {
    auto hold = shared_->hold();
    shared_->transmit(bytes, count);
  }
  void endReply() override {
    auto hold = shared_->hold();
    shared_->endReply();
  }
  void distrust() override {
    auto hold = shared_->hold();
    shared_->distrust();
  }
  // The handle's, with the window and pipelining set on it.
  vireo::ConnectionTraits traits() const override { return shared_->traits(); }
  int readableDescriptor() const override { return shared_->readableDescriptor(); }
  bool replyBytesKept() const override { return shared_->replyBytesKept(); }

 private:
  // Held only for its lifetime: the maker's deleter cannot run, and so cannot close the transport,
  // while this link exists.
  vireo_connection_ref handle_;
  std::shared_ptr<vireo_c::SharedConnection> shared_;
};

// Throws instead of returning null, so a missing or closed handle reaches the broker as a failed
// connection attempt. The shared state is read out before the handle is moved away.
std::unique_ptr<vireo::Connection> linkOf(vireo_connection_ref handle) {
  if (handle == nullptr) throw vireo::CannotConnectError();
  std::shared_ptr<vireo_c::SharedConnection> shared = handle->shared;
  if (!shared || shared->closed()) throw vireo::NotConnectedError();
  return std::unique_ptr<vireo::Connection>(new HandleConnection(std::move(handle), std::move(shared)));
}

}  // namespace

vireo_socket_server* vireo_device_socket_server_new(const char* address,
                                                    const vireo_socket_server_settings* settings,
                                                    std::shared_ptr<DeviceSource> device) noexcept {
  if (address == nullptr) return nullptr;
  return vireo_c::guarded<vireo_socket_server*>(nullptr, [&] {
    SocketServerOptions options = optionsOf(address, settings);
    options.device = std::move(device);
    return new vireo_socket_server(std::move(options));
  });
}

vireo_socket_server* vireo_broker_socket_server_new(const char* address,
                                                    const vireo_socket_server_settings* settings,
                                                    vireo_connection_ref connection,
                                                    vireo_reconnect reconnect,
                                                    const broker::BrokerOptions& brokerOptions) noexcept {
  if (address == nullptr || connection == nullptr) return nullptr;
  return vireo_c::guarded<vireo_socket_server*>(nullptr, [&] {
    SocketServerOptions options = optionsOf(address, settings);
    vireo_connection_ref first = std::move(connection);
    // The first call uses the handle given by the caller, and moving it out leaves first null,
    // even if linkOf then throws. Later calls therefore go to reconnect, or fail when there is
    // none. The lambda is mutable because it empties its own copy.
    auto factory = [first, reconnect]() mutable -> std::unique_ptr<vireo::Connection> {
      if (first != nullptr) return linkOf(std::move(first));
      if (!reconnect) throw vireo::CannotConnectError();
      return linkOf(reconnect());
    };
    // Must be set before the handle is built, since the constructor takes its broker pointer from
    // these options.
    options.broker = std::make_shared<broker::Broker>(std::move(factory), brokerOptions);
    return new vireo_socket_server(std::move(options));
  });
}

std::shared_ptr<broker::Broker> vireo_socket_server_broker(vireo_socket_server* server) noexcept {
  return server == nullptr ? nullptr : server->broker;
}
