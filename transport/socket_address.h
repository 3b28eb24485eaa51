// Socket addresses as users write them: "host:port" (IPv4, "[IPv6]" or a
// name) or the path of a Unix socket (any address containing "/").
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace sockets {

struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;

  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct AddressText {
  bool isPath = false;
  std::string path;  // Unix socket
  std::string host;  // without brackets; empty means loopback
  std::string port;
};

// Splits the text; throws vireo::Error naming the address when it is malformed.
AddressText parseAddress(const std::string& text);

// Every endpoint the address stands for, in resolver order. passive: for
// binding, an empty host is loopback. Throws vireo::Error when nothing resolves.
std::vector<Endpoint> resolveAddress(const std::string& text, bool passive);

// "127.0.0.1:5640", "[::1]:5640" or the socket path.
std::string describeEndpoint(const sockaddr* address, socklen_t length);

// strerror for errno values, thread-safe.
std::string errorText(int error);

}  // namespace sockets
