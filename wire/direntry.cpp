// Directory entry (stat) codec. The embedded server has no users, so an
// entry without owner, group or last modifier is written with "nobody".
#include <cstring>

#include "wire/bytes.h"
#include "wire/styx.h"

namespace styx {
namespace {

using namespace wirebytes;

const char NOBODY[] = "nobody";
constexpr uint16_t NAMEOFFSET = 41;
const char EMPTY[] = "";

const char* orNobody(const char* text) { return text == nullptr ? NOBODY : text; }

// Packed size as 32 bits, so that an over-long text is seen and not wrapped.
uint32_t entryLength(const DirEntry& e) {
  constexpr size_t NOBODYLENGTH = sizeof NOBODY - 1;
  uint32_t total = DIRENTRYFIXED;
  const char* const texts[] = {e.name, e.uid, e.gid, e.muid};
  for (int i = 0; i < 4; ++i) {
    // The server's entries have no owners: their length is known.
    const size_t n = i > 0 && texts[i] == nullptr ? NOBODYLENGTH : textLength(texts[i]);
    if (n > MAXTEXT) return MAXTEXT + 1;
    total += static_cast<uint32_t>(n);
  }
  return total;
}

}  // namespace

uint16_t dirEntrySize(const DirEntry& e) {
  uint32_t total = entryLength(e);
  return total > MAXMESSAGE ? 0 : static_cast<uint16_t>(total);
}

uint16_t packDirEntry(const DirEntry& e, uint8_t* buf, uint16_t capacity, uint64_t length) {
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
  w.u32(e.atime);
  w.u32(e.mtime);
  w.u64(length);
  w.text(e.name);
  w.text(orNobody(e.uid));
  w.text(orNobody(e.gid));
  w.text(orNobody(e.muid));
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
  e.qid.path = get64(bytes + 13);
  e.mode = get32(bytes + 21);
  e.atime = get32(bytes + 25);
  e.mtime = get32(bytes + 29);
  e.length = get64(bytes + 33);
  e.name = e.uid = e.gid = e.muid = EMPTY;
  const char** texts[] = {&e.name, &e.uid, &e.gid, &e.muid};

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
    *texts[i] = area + used;
    used += n + 1;
  }
  return static_cast<uint16_t>(pos);
}

}  // namespace styx
