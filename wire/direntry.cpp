// Directory entry (stat) codec. The system has no users, so owner, group
// and last modifier are always written as "nobody" and skipped on reading.
#include <cstring>

#include "wire/bytes.h"
#include "wire/styx.h"

namespace styx {
namespace {

using namespace wirebytes;

const char NOBODY[] = "nobody";
constexpr uint32_t NOBODYLENGTH = sizeof NOBODY - 1;
constexpr uint16_t NAMEOFFSET = 41;
const char EMPTY[] = "";

// Packed size as 32 bits, so that an over-long name is seen and not wrapped.
uint32_t entryLength(const DirEntry& e) {
  size_t n = textLength(e.name);
  if (n > MAXTEXT) return MAXTEXT + 1;
  return DIRENTRYFIXED + 3 * NOBODYLENGTH + static_cast<uint32_t>(n);
}

}  // namespace

uint16_t dirEntrySize(const DirEntry& e) {
  uint32_t total = entryLength(e);
  return total > MAXMESSAGE ? 0 : static_cast<uint16_t>(total);
}

uint16_t packDirEntry(const DirEntry& e, uint8_t* buf, uint16_t capacity, uint32_t length) {
  if (buf == nullptr || capacity < 2) return 0;
  uint32_t total = entryLength(e);
  if (total > MAXMESSAGE) return 0;

  // The size field goes first so that a caller short of room learns how much it needs.
  put16(buf, static_cast<uint16_t>(total - 2));
  if (capacity < total) return 2;

  Writer w(buf + 2, total - 2);
  w.u16(e.type);
  w.u32(e.dev);
  w.qid(e.qid);
  w.u32(e.mode);
  w.u32(0);  // atime
  w.u32(0);  // mtime
  w.u64low(length);
  w.text(e.name);
  w.text(NOBODY);
  w.text(NOBODY);
  w.text(NOBODY);
  if (!w.ok() || w.written() + 2 != total) return 0;
  return static_cast<uint16_t>(total);
}

uint16_t unpackDirEntry(const uint8_t* bytes, uint16_t length, DirEntry& e, char* area,
                        uint16_t areaCapacity) {
  if (bytes == nullptr || length < DIRENTRYFIXED) return 0;
  // The size field in bytes 0 and 1 is not trusted: the texts decide the extent.
  e.type = get16(bytes + 2);
  e.dev = get16(bytes + 4);
  e.qid.type = bytes[8];
  e.qid.version = get32(bytes + 9);
  e.qid.path = get32(bytes + 13);
  e.mode = get32(bytes + 21);
  e.length = get32(bytes + 33);
  e.name = EMPTY;

  size_t pos = NAMEOFFSET;
  size_t used = 0;
  for (int i = 0; i < 4; ++i) {
    if (length - pos < 2) return 0;
    uint16_t n = get16(bytes + pos);
    pos += 2;
    if (length - pos < n) return 0;
    const uint8_t* text = bytes + pos;
    if (n > 0 && std::memchr(text, 0, n) != nullptr) return 0;
    pos += n;
    if (area == nullptr) continue;
    if (areaCapacity - used < static_cast<size_t>(n) + 1) return 0;
    std::memcpy(area + used, text, n);
    area[used + n] = '\0';
    if (i == 0) e.name = area + used;
    used += n + 1;
  }
  return static_cast<uint16_t>(pos);
}

}  // namespace styx
