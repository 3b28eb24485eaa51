// Styx message codec: size, pack and in-place unpack of every 9P2000 type,
// each a visitor over the one field list of wire/fields.h.
#include "wire/bytes.h"
#include "wire/fields.h"
#include "wire/styx.h"

namespace styx {
namespace {

using namespace wirebytes;
using wirefields::validType;
using wirefields::visitFields;

// The fields' packed length, counting Rread's data too. Kept 32-bit so that
// no count can wrap the 16-bit limit unnoticed.
struct Sizer {
  uint32_t total = 0;
  bool ok = true;
  // Rread's data travels as a second piece and may lie anywhere.
  bool dataApart = false;

  void u8(const char*, uint8_t) { total += 1; }
  void u16(const char*, uint16_t) { total += 2; }
  void u32(const char*, uint32_t) { total += 4; }
  void u64(const char*, uint64_t) { total += 8; }
  void qid(const char*, const Qid&) { total += QIDSIZE; }
  void text(const char*, const char* s) {
    const size_t n = textLength(s);
    if (n > MAXTEXT) ok = false;
    else total += 2 + static_cast<uint32_t>(n);
  }
  void names(uint16_t count, const char* const* names) {
    if (count > MAXWELEM) ok = false;
    total += 2;
    for (int i = 0; i < count && ok; ++i) text(nullptr, names[i]);
  }
  void qids(uint16_t count, const Qid*) {
    if (count > MAXWELEM) ok = false;
    else total += 2u + QIDSIZE * count;
  }
  void data(uint32_t count, const uint8_t* data) {
    if (count > MAXMESSAGE || (!dataApart && count > 0 && data == nullptr)) ok = false;
    else total += 4 + count;
  }
  void stat(uint16_t count, const uint8_t* stat) {
    if (count > 0 && stat == nullptr) ok = false;
    else total += 2u + count;
  }
};

// Writes the fields; Rread's stop at its count.
struct Packer {
  Writer& w;
  bool dataApart;

  void u8(const char*, uint8_t v) { w.u8(v); }
  void u16(const char*, uint16_t v) { w.u16(v); }
  void u32(const char*, uint32_t v) { w.u32(v); }
  void u64(const char*, uint64_t v) { w.u64(v); }
  void qid(const char*, const Qid& q) { w.qid(q); }
  void text(const char*, const char* s) { w.text(s); }
  void names(uint16_t count, const char* const* names) {
    w.u16(count);
    for (int i = 0; i < count && i < MAXWELEM; ++i) w.text(names[i]);
  }
  void qids(uint16_t count, const Qid* qids) {
    w.u16(count);
    for (int i = 0; i < count && i < MAXWELEM; ++i) w.qid(qids[i]);
  }
  void data(uint32_t count, const uint8_t* data) {
    w.u32(count);
    if (!dataApart) w.raw(data, count);
  }
  void stat(uint16_t count, const uint8_t* stat) {
    w.u16(count);
    w.raw(stat, count);
  }
};

// Fills the record from bytes in writable memory; texts in place.
struct Unpacker {
  Reader& r;

  void u8(const char*, uint8_t& v) { v = r.u8(); }
  void u16(const char*, uint16_t& v) { v = r.u16(); }
  void u32(const char*, uint32_t& v) { v = r.u32(); }
  void u64(const char*, uint64_t& v) { v = r.u64(); }
  void qid(const char*, Qid& q) { q = r.qid(); }
  void text(const char*, const char*& s) { s = r.text(); }
  void names(uint16_t& count, const char** names) {
    count = r.u16();
    if (count > MAXWELEM) r.fail();
    for (int i = 0; i < count && r.ok(); ++i) names[i] = r.text();
  }
  void qids(uint16_t& count, Qid* qids) {
    count = r.u16();
    if (count > MAXWELEM) r.fail();
    for (int i = 0; i < count && r.ok(); ++i) qids[i] = r.qid();
  }
  void data(uint32_t& count, const uint8_t*& data) {
    count = r.u32();
    data = r.raw(count);
  }
  void stat(uint16_t& count, const uint8_t*& stat) {
    count = r.u16();
    stat = r.raw(count);
  }
};

// Full packed length, counting Rread's data; 0 when the record cannot be packed.
uint32_t wireLength(const StyxMessage& m) {
  Sizer sizer;
  sizer.dataApart = m.type == Rread;
  if (!validType(m.type) || !visitFields(sizer, m) || !sizer.ok) return 0;
  const uint32_t total = HEADERSIZE + sizer.total;
  return total > MAXMESSAGE ? 0 : total;
}

}  // namespace

uint16_t messageSize(const StyxMessage& m) {
  uint32_t total = wireLength(m);
  if (total == 0) return 0;
  if (m.type == Rread) return RREADHEAD;
  return static_cast<uint16_t>(total);
}

uint16_t packMessage(const StyxMessage& m, uint8_t* buf, size_t capacity) {
  uint32_t total = wireLength(m);
  if (total == 0 || buf == nullptr) return 0;
  uint16_t size = m.type == Rread ? RREADHEAD : static_cast<uint16_t>(total);
  if (capacity < size) return 0;

  Writer w(buf, size);
  w.u32(total);  // Rread's size field counts the data that follows separately
  w.u8(m.type);
  w.u16(m.tag);
  Packer packer{w, m.type == Rread};
  visitFields(packer, m);
  if (!w.ok() || w.written() != size) return 0;
  return size;
}

uint16_t unpackMessage(uint8_t* bytes, uint16_t length, StyxMessage& m) {
  if (bytes == nullptr || length < HEADERSIZE) return 0;
  uint16_t size = get16(bytes);  // bytes 2 and 3 cannot matter below 64 KiB
  if (size < HEADERSIZE) return 0;
  m.type = bytes[4];
  m.tag = get16(bytes + 5);
  if (!validType(m.type)) return 0;

  // Reading only up to size keeps a failed message from rewriting the one
  // behind it; any message that ends exactly at size passes either way.
  Reader r(bytes, size < length ? size : length);
  r.skip(HEADERSIZE);
  Unpacker unpacker{r};
  visitFields(unpacker, m);
  if (!r.ok() || r.position() != size) return 0;
  return size;
}

bool isRequestType(uint8_t type) {
  return validType(type) && (type % 2) == 0;
}

}  // namespace styx
