// Arbitrary bytes into a fresh test device. The input is cut into frames
// by their own size fields (a frame whose size field does not fit takes the
// rest of the input as it is), so that a corpus of concatenated requests
// reaches deep states while lengths and sizes that disagree are still tried.
// Every reply is checked against the framing contract, and every request
// frame against its one-line description; a breach traps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/testdevice/testdevice.h"
#include "wire/styx.h"

namespace {

struct Pending {
  uint8_t type = 0;       // of the request being served
  uint16_t tag = 0;
  uint32_t readCount = 0; // for Tread: the count asked
  int replies = 0;
};

uint32_t get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The one-line description of a frame reads only the frame and calls it
// malformed exactly where unpackMessage refuses it.
void requireDescribed(const uint8_t* frame, size_t length) {
  char line[128];
  const size_t n = styx::formatMessage(frame, length, line, sizeof line);
  require(n < sizeof line && line[n] == '\0');
  // "malformed: ..." or "Type tag N malformed: ...", never inside a quoted text.
  const char* tag = std::strstr(line, " tag ");
  const char* after = tag == nullptr ? line : tag + 5;
  while (tag != nullptr && *after >= '0' && *after <= '9') ++after;
  const bool malformed = std::strncmp(line, "malformed: ", 11) == 0 ||
                         (tag != nullptr && std::strncmp(after, " malformed: ", 12) == 0);
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
  require(copy != nullptr);
  if (length > 0) std::memcpy(copy, frame, length);
  styx::StyxMessage m;
  require(malformed == (styx::unpackMessage(copy, static_cast<uint16_t>(length), m) == 0));
  std::free(copy);
}

int checkReply(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head,
               uint16_t dataLength, const uint8_t* data) {
  Pending* pending = static_cast<Pending*>(server->context);
  ++pending->replies;
  require(head != nullptr && headLength >= styx::HEADERSIZE);
  const uint32_t total = static_cast<uint32_t>(headLength) + dataLength;
  // No reply, whatever its type, may pass the negotiated message size.
  require(get32(head) == total && total <= styx::MAXMESSAGE && total <= server->msize);
  const uint8_t type = head[4];
  require(type == styx::Rerror || type == pending->type + 1);
  require(get16(head + 5) == pending->tag);
  if (type == styx::Rread) {
    require(headLength == styx::RREADHEAD && get32(head + 7) == dataLength);
    require(dataLength <= pending->readCount);
    require(dataLength == 0 || data != nullptr);
  } else {
    require(dataLength == 0 && data == nullptr);
  }
  // The joined reply must unpack as what it claims to be (and every byte
  // of both pieces is touched, for the address checks).
  uint8_t* joined = static_cast<uint8_t*>(std::malloc(total));
  require(joined != nullptr);
  std::memcpy(joined, head, headLength);
  if (dataLength > 0) std::memcpy(joined + headLength, data, dataLength);
  styx::StyxMessage reply;
  require(styx::unpackMessage(joined, static_cast<uint16_t>(total), reply) == total);
  require(reply.type == type);
  std::free(joined);
  return 0;
}

size_t frameLength(const uint8_t* data, size_t left) {
  size_t length = left;
  if (left >= 4) {
    const uint32_t declared = get32(data);
    if (declared >= styx::HEADERSIZE && declared <= left) length = declared;
  }
  return length > styx::MAXMESSAGE ? styx::MAXMESSAGE : length;
}

}  // namespace

// The "boolr" trace line would flood the fuzzer's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orlop::StyxServer server;
  Pending pending;
  require(orlop::buildTestDevice(server, checkReply, &pending) == &server);
  size_t pos = 0;
  while (pos < size) {
    const size_t length = frameLength(data + pos, size - pos);
    // Exactly the frame's bytes, writable, so that any read beyond is caught.
    uint8_t* request = static_cast<uint8_t*>(std::malloc(length));
    require(request != nullptr);
    std::memcpy(request, data + pos, length);
    pending = Pending();
    if (length >= styx::HEADERSIZE) {
      pending.type = request[4];
      pending.tag = get16(request + 5);
    }
    if (pending.type == styx::Tread && length >= 23) pending.readCount = get32(request + 19);
    requireDescribed(request, length);
    const int result = orlop::serverInput(&server, static_cast<uint16_t>(length), request);
    require(result == 0 || result == -1);
    require(pending.replies == (result == 0 ? 1 : 0));
    std::free(request);
    pos += length;
  }
  orlop::serverRelease(&server);
  return 0;
}
