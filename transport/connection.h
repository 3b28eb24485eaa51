// The byte transport between the client library and a Styx server. The
// client writes one packed request at a time and reads the reply back as a
// byte stream, by its size prefix. Header only: the client library uses
// the interface, the transports implement it.
#pragma once

#include <cstdint>
#include <string>

namespace vireo {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual const std::string& name() const = 0;
  virtual bool isConnected() const = 0;
  // Appends up to count reply bytes to into; count becomes the number appended.
  virtual void receive(std::string& into, uint32_t& count) = 0;
  // Sends the first count bytes of bytes, one packed request. The bytes may
  // be rewritten in place (an in-process server unpacks them there).
  virtual void transmit(std::string& bytes, uint32_t& count) = 0;
  // The current reply has been read whole; drop whatever is left of it.
  virtual void endReply() = 0;
  // The largest message either side may send (a negotiated msize).
  virtual uint32_t maxMessage() const { return 0xFFFF; }
};

}  // namespace vireo
