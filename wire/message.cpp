// Styx message codec: size, pack and in-place unpack of every 9P2000 type.
#include <cstring>

#include "wire/bytes.h"
#include "wire/styx.h"

namespace styx {
namespace {

using namespace wirebytes;

constexpr uint32_t QIDSIZE = 13;

bool validType(uint8_t type) {
  return type >= Tversion && type <= Rwstat && type != Terror;
}

// Sum of text sizes (2 + length each) into total; false when a text is too long.
bool addText(uint32_t& total, const char* s) {
  size_t n = textLength(s);
  if (n > MAXTEXT) return false;
  total += 2 + static_cast<uint32_t>(n);
  return true;
}

// Full packed length, counting Rread's data; 0 when the record cannot be packed.
// Kept 32-bit so that no count can wrap the 16-bit limit unnoticed.
uint32_t wireLength(const StyxMessage& m) {
  uint32_t total = HEADERSIZE;
  switch (m.type) {
    case Tversion:
    case Rversion:
      total += 4;
      if (!addText(total, m.version)) return 0;
      break;
    case Tauth:
      total += 4;
      if (!addText(total, m.uname) || !addText(total, m.aname)) return 0;
      break;
    case Tattach:
      total += 8;
      if (!addText(total, m.uname) || !addText(total, m.aname)) return 0;
      break;
    case Rauth:
    case Rattach:
      total += QIDSIZE;
      break;
    case Rerror:
      if (!addText(total, m.ename)) return 0;
      break;
    case Tflush:
      total += 2;
      break;
    case Rflush:
    case Rclunk:
    case Rremove:
    case Rwstat:
      break;
    case Twalk:
      if (m.nwname > MAXWELEM) return 0;
      total += 10;
      for (int i = 0; i < m.nwname; ++i) {
        if (!addText(total, m.wname[i])) return 0;
      }
      break;
    case Rwalk:
      if (m.nwqid > MAXWELEM) return 0;
      total += 2 + QIDSIZE * m.nwqid;
      break;
    case Topen:
      total += 5;
      break;
    case Ropen:
    case Rcreate:
      total += QIDSIZE + 4;
      break;
    case Tcreate:
      total += 9;
      if (!addText(total, m.name)) return 0;
      break;
    case Tread:
      total += 16;
      break;
    case Twrite:
      if (m.count > MAXMESSAGE || (m.count > 0 && m.data == nullptr)) return 0;
      total += 16 + m.count;
      break;
    case Rread:
      // The data is sent as a second piece and may lie anywhere.
      if (m.count > MAXMESSAGE) return 0;
      total += 4 + m.count;
      break;
    case Rwrite:
      total += 4;
      break;
    case Tclunk:
    case Tremove:
    case Tstat:
      total += 4;
      break;
    case Rstat:
      if (m.nstat > 0 && m.stat == nullptr) return 0;
      total += 2u + m.nstat;
      break;
    case Twstat:
      if (m.nstat > 0 && m.stat == nullptr) return 0;
      total += 6u + m.nstat;
      break;
    default:
      return 0;
  }
  return total > MAXMESSAGE ? 0 : total;
}

void writeFields(const StyxMessage& m, Writer& w) {
  switch (m.type) {
    case Tversion:
    case Rversion:
      w.u32(m.msize);
      w.text(m.version);
      break;
    case Tauth:
      w.u32(m.afid);
      w.text(m.uname);
      w.text(m.aname);
      break;
    case Tattach:
      w.u32(m.fid);
      w.u32(m.afid);
      w.text(m.uname);
      w.text(m.aname);
      break;
    case Rauth:
      w.qid(m.aqid);
      break;
    case Rattach:
      w.qid(m.qid);
      break;
    case Rerror:
      w.text(m.ename);
      break;
    case Tflush:
      w.u16(m.oldtag);
      break;
    case Twalk:
      w.u32(m.fid);
      w.u32(m.newfid);
      w.u16(m.nwname);
      for (int i = 0; i < m.nwname && i < MAXWELEM; ++i) w.text(m.wname[i]);
      break;
    case Rwalk:
      w.u16(m.nwqid);
      for (int i = 0; i < m.nwqid && i < MAXWELEM; ++i) w.qid(m.wqid[i]);
      break;
    case Topen:
      w.u32(m.fid);
      w.u8(m.mode);
      break;
    case Ropen:
    case Rcreate:
      w.qid(m.qid);
      w.u32(m.iounit);
      break;
    case Tcreate:
      w.u32(m.fid);
      w.text(m.name);
      w.u32(m.perm);
      w.u8(m.mode);
      break;
    case Tread:
      w.u32(m.fid);
      w.u64(m.offset);
      w.u32(m.count);
      break;
    case Twrite:
      w.u32(m.fid);
      w.u64(m.offset);
      w.u32(m.count);
      w.raw(m.data, m.count);
      break;
    case Rread:
    case Rwrite:
      w.u32(m.count);
      break;
    case Tclunk:
    case Tremove:
    case Tstat:
      w.u32(m.fid);
      break;
    case Rstat:
      w.u16(m.nstat);
      w.raw(m.stat, m.nstat);
      break;
    case Twstat:
      w.u32(m.fid);
      w.u16(m.nstat);
      w.raw(m.stat, m.nstat);
      break;
    default:
      break;
  }
}

// Reads fields in order from a message in writable memory. Every read is
// checked against limit first; after the first failure all reads yield 0.
class Reader {
 public:
  Reader(uint8_t* bytes, size_t limit) : bytes_(bytes), limit_(limit) {}

  bool need(size_t n) {
    if (!ok_ || limit_ - pos_ < n) ok_ = false;
    return ok_;
  }
  uint8_t u8() {
    if (!need(1)) return 0;
    return bytes_[pos_++];
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = get16(bytes_ + pos_);
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = get32(bytes_ + pos_);
    pos_ += 4;
    return v;
  }
  uint64_t u64() {
    if (!need(8)) return 0;
    uint64_t v = get64(bytes_ + pos_);
    pos_ += 8;
    return v;
  }
  Qid qid() {
    Qid q;
    if (!need(QIDSIZE)) return q;
    q.type = u8();
    q.version = u32();
    q.path = u64();
    return q;
  }
  // Points at n bytes in place; n is compared, never added, so a huge count
  // cannot wrap past the check.
  const uint8_t* raw(uint32_t n) {
    if (!need(n)) return nullptr;
    const uint8_t* p = bytes_ + pos_;
    pos_ += n;
    return p;
  }
  // The text moves one byte down over its length prefix so that a zero can
  // follow it without touching the next field. A text holding a zero byte
  // is refused: it would read as a shorter, different text.
  const char* text() {
    uint16_t n = u16();
    if (!need(n)) return nullptr;
    uint8_t* src = bytes_ + pos_;
    if (n > 0 && std::memchr(src, 0, n) != nullptr) {
      ok_ = false;
      return nullptr;
    }
    uint8_t* dst = src - 1;
    std::memmove(dst, src, n);
    dst[n] = 0;
    pos_ += n;
    return reinterpret_cast<const char*>(dst);
  }

  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  void skip(size_t n) {
    if (need(n)) pos_ += n;
  }
  void fail() { ok_ = false; }

 private:
  uint8_t* bytes_;
  size_t limit_;
  size_t pos_ = 0;
  bool ok_ = true;
};

void readFields(Reader& r, StyxMessage& m) {
  switch (m.type) {
    case Tversion:
    case Rversion:
      m.msize = r.u32();
      m.version = r.text();
      break;
    case Tauth:
      m.afid = r.u32();
      m.uname = r.text();
      m.aname = r.text();
      break;
    case Tattach:
      m.fid = r.u32();
      m.afid = r.u32();
      m.uname = r.text();
      m.aname = r.text();
      break;
    case Rauth:
      m.aqid = r.qid();
      break;
    case Rattach:
      m.qid = r.qid();
      break;
    case Rerror:
      m.ename = r.text();
      break;
    case Tflush:
      m.oldtag = r.u16();
      break;
    case Rflush:
    case Rclunk:
    case Rremove:
    case Rwstat:
      break;
    case Twalk:
      m.fid = r.u32();
      m.newfid = r.u32();
      m.nwname = r.u16();
      if (m.nwname > MAXWELEM) {
        r.fail();
        break;
      }
      for (int i = 0; i < m.nwname; ++i) m.wname[i] = r.text();
      break;
    case Rwalk:
      m.nwqid = r.u16();
      if (m.nwqid > MAXWELEM) {
        r.fail();
        break;
      }
      for (int i = 0; i < m.nwqid; ++i) m.wqid[i] = r.qid();
      break;
    case Topen:
      m.fid = r.u32();
      m.mode = r.u8();
      break;
    case Ropen:
    case Rcreate:
      m.qid = r.qid();
      m.iounit = r.u32();
      break;
    case Tcreate:
      m.fid = r.u32();
      m.name = r.text();
      m.perm = r.u32();
      m.mode = r.u8();
      break;
    case Tread:
      m.fid = r.u32();
      m.offset = r.u64();
      m.count = r.u32();
      break;
    case Twrite:
      m.fid = r.u32();
      m.offset = r.u64();
      m.count = r.u32();
      m.data = r.raw(m.count);
      break;
    case Rread:
      m.count = r.u32();
      m.data = r.raw(m.count);
      break;
    case Rwrite:
      m.count = r.u32();
      break;
    case Tclunk:
    case Tremove:
    case Tstat:
      m.fid = r.u32();
      break;
    case Rstat:
      m.nstat = r.u16();
      m.stat = r.raw(m.nstat);
      break;
    case Twstat:
      m.fid = r.u32();
      m.nstat = r.u16();
      m.stat = r.raw(m.nstat);
      break;
    default:
      r.fail();
      break;
  }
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
  writeFields(m, w);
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
  readFields(r, m);
  if (!r.ok() || r.position() != size) return 0;
  return size;
}

bool isRequestType(uint8_t type) {
  return validType(type) && (type % 2) == 0;
}

}  // namespace styx
