/*
 * Plays requests against test devices in memory and turns what comes back into text. A request
 * line is parsed to bytes and passed to serverInput, which hands replies to sink; sink finds its
 * Device through the server's context, notes framing faults and stores the joined bytes for
 * exchange to render. A device has to be built before requests are sent to it, as Transcript does
 * for both of its devices.
 */
#include "server/testdevice/tests/transcript.h"

#include <cstring>

#include "server/testdevice/testdevice.h"
#include "wire/styx.h"

namespace transcript {

Device::Device() = default;

Device::~Device() { orlop::serverRelease(&server_); }

// Passes this as the context that sink casts back, so the Device must stay at one address while
// its server is in use.
bool Device::rebuild() { return orlop::buildTestDevice(server_, sink, this) == &server_; }

// Checks the framing contract as the reply is received: the head's size
// counts both pieces and stays within the msize, and only Rread carries a
// data piece.
int Device::sink(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head,
                 uint16_t dataLength, const uint8_t* data) {
  Device* self = static_cast<Device*>(server->context);
  if (head == nullptr || headLength < styx::HEADERSIZE) {
    self->framingFault_ += " short head";
    return 0;
  }
  // Little-endian, so 0B 00 00 00 is 11. The top byte is widened first, since shifting an int by
  // 24 could reach its sign bit.
  uint32_t size = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
  if (size != static_cast<uint32_t>(headLength) + dataLength) self->framingFault_ += " size field";
  if (size > server->msize) self->framingFault_ += " beyond msize";
  if (head[4] == styx::Rread) {
    if (headLength != styx::RREADHEAD) self->framingFault_ += " Rread head length";
    if (dataLength > 0 && data == nullptr) self->framingFault_ += " null data";
  } else if (dataLength != 0 || data != nullptr) {
    self->framingFault_ += " data piece on a reply other than Rread";
  }
  std::vector<uint8_t> reply(head, head + headLength);
  if (data != nullptr) reply.insert(reply.end(), data, data + dataLength);
  self->replies_.push_back(std::move(reply));
  return 0;
}

std::string Device::exchange(const std::vector<uint8_t>& request) {
  replies_.clear();
  framingFault_.clear();
  // The length parameter is 16 bits wide, and the cast below would turn 65537 bytes into 1.
  if (request.size() > 0xFFFF) return "request too long";
  // Exactly as long as the request, so that reading past it is caught.
  std::vector<uint8_t> bytes = request;
  int result = orlop::serverInput(&server_, static_cast<uint16_t>(bytes.size()), bytes.data());
  if (replies_.empty()) return result == -1 ? "none" : "no reply, result " + std::to_string(result);
  std::string line;
  if (result != 0) line = "result " + std::to_string(result) + ": ";
  if (!framingFault_.empty()) line += "framing:" + framingFault_ + ": ";
  for (size_t i = 0; i < replies_.size(); ++i) line += (i ? " | " : "") + formatReply(replies_[i]);
  return line;
}

std::string Device::run(const std::string& line) {
  if (line == "rebuild") return rebuild() ? "built" : "build failed";
  if (line == "texts errno" || line == "texts library") {
    server_.errors = line == "texts errno" ? &orlop::ERRNO_ERROR_TEXTS : nullptr;
    return "texts";
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!parseRequest(line, bytes, error)) return "bad request line: " + error;
  return exchange(bytes);
}

std::string Transcript::run(const std::string& line) {
  // compare stops at the end of the line, so a line of one character goes to the first device.
  if (line.compare(0, 2, "B ") == 0) return b_.run(line.substr(2));
  return a_.run(line);
}

}  // namespace transcript
