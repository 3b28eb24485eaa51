/*
 * Turns address text into socket endpoints and endpoints back into text. Resolving starts with
 * parseAddress: a slash anywhere makes the text a Unix path, which becomes one endpoint without a
 * lookup, while host and port go through getaddrinfo, which may yield several. Malformed or
 * unresolvable text ends in vireo::Error, so a returned list holds at least one endpoint.
 */
#include "transport/socket_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <arpa/inet.h>

#include <cstring>

#include "client/vireo.h"

namespace sockets {

namespace {

[[noreturn]] void badAddress(const std::string& text, const std::string& why) {
  throw vireo::Error("bad socket address \"" + text + "\": " + why, -1);
}

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string errorText(int error) {
  char buffer[256];
  // The GNU variant returns the text, which may not be in buffer.
  return std::string(strerror_r(error, buffer, sizeof buffer));
}

AddressText parseAddress(const std::string& text) {
  AddressText out;
  if (text.empty()) badAddress(text, "empty");
  // Path and host are later passed on as C strings, which would end at a zero byte and name
  // something else.
  if (text.find('\0') != std::string::npos) badAddress(text, "contains a zero byte");
  if (text.find('/') != std::string::npos) {
    // One byte is kept for the terminating zero: on Linux sun_path holds 108 bytes, so 107 is the
    // longest path.
    if (text.size() >= sizeof(sockaddr_un{}.sun_path)) badAddress(text, "socket path too long");
    out.isPath = true;
    out.path = text;
    return out;
  }
  size_t colon;
  if (text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) badAddress(text, "missing ']'");
    // For "[::1]:5640" close is 4, so the host is the three characters from 1, "::1", and the port
    // follows the colon at 5.
    out.host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') badAddress(text, "missing port");
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) badAddress(text, "expected host:port or a socket path");
    out.host = text.substr(0, colon);
  }
  out.port = text.substr(colon + 1);
  // The length test comes before std::stoul, which therefore sees one to five digits and cannot
  // throw; 65536 is refused by value, 100000 by length.
  if (!allDigits(out.port) || out.port.size() > 5 || std::stoul(out.port) > 65535) {
    badAddress(text, "port must be a number from 0 to 65535");
  }
  return out;
}

std::vector<Endpoint> resolveAddress(const std::string& text, bool passive) {
  AddressText parts = parseAddress(text);
  std::vector<Endpoint> endpoints;
  if (parts.isPath) {
    Endpoint e;
    auto* un = reinterpret_cast<sockaddr_un*>(&e.storage);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, parts.path.c_str(), parts.path.size() + 1);
    e.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + parts.path.size() + 1);
    e.family = AF_UNIX;
    endpoints.push_back(e);
    return endpoints;
  }
  // Filled in before the lookup, so an empty host means loopback for binding too, not the wildcard
  // address that AI_PASSIVE gives a null host.
  if (parts.host.empty()) parts.host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  int rc = getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &list);
  if (rc != 0) {
    throw vireo::Error("cannot resolve \"" + text + "\": " + gai_strerror(rc), -1);
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.storage, ai->ai_addr, ai->ai_addrlen);
    e.length = ai->ai_addrlen;
    e.family = ai->ai_family;
    endpoints.push_back(e);
  }
  freeaddrinfo(list);
  if (endpoints.empty()) throw vireo::Error("cannot resolve \"" + text + "\"", -1);
  return endpoints;
}

std::string describeEndpoint(const sockaddr* address, socklen_t length) {
  char host[INET6_ADDRSTRLEN] = "";
  switch (address->sa_family) {
    case AF_UNIX: {
      const auto* un = reinterpret_cast<const sockaddr_un*>(address);
      // An unnamed Unix socket has a length that covers no path, which gives room 0 and an empty
      // string.
      size_t room = length > offsetof(sockaddr_un, sun_path)
                        ? length - offsetof(sockaddr_un, sun_path)
                        : 0;
      return std::string(un->sun_path, strnlen(un->sun_path, room));
    }
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(address);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    default:
      return "unknown address";
  }
}

}  // namespace sockets
