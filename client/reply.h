// Checks shared by single transactions and pipelines: reading one reply
// frame by its size field, and whether a reply fits the request it answers.
#pragma once

#include <cstdint>
#include <string>

#include "client/connection.h"
#include "wire/styx.h"

namespace vireo {

// What a reply may be, taken from the request before the record is reused.
struct Expected {
  uint8_t type;
  uint16_t tag;
  uint32_t count;
  uint16_t nwname;
};

inline Expected expectedFor(const styx::StyxMessage& request) {
  return Expected{static_cast<uint8_t>(request.type + 1), request.tag, request.count,
                  request.nwname};
}

// True when reply (unpacked from bytes) may answer the request; an Rerror
// fits any request with its tag.
bool fits(const styx::StyxMessage& reply, const Expected& expected, const std::string& bytes);

// A reply that does not fit its request: the stream is out of step with
// the requests, so the connection is not trusted with another.
[[noreturn]] void corrupt(Connection& connection);

// Reads a reply's size field and checks it against the connection's
// message size, maxMessage; returns the size. A missing or impossible size
// distrusts the connection and throws.
uint32_t receiveSize(Connection& connection, std::string& reply, uint32_t maxMessage);

// Reads the rest of a reply whose size field is already in reply, then
// ends it. A short delivery distrusts the connection and throws.
void receiveBody(Connection& connection, std::string& reply, uint32_t length);

}  // namespace vireo
