// One line per message in the 9P tools' notation, for traces: a visitor
// over the field list that reads the bytes where they lie and writes text.
#include "wire/bytes.h"
#include "wire/fields.h"
#include "wire/styx.h"

namespace styx {
namespace {

using namespace wirebytes;
using wirefields::validType;
using wirefields::visitFields;

// Turns the bytes of one message into a single line of text without changing them. formatMessage()
// checks the header, then lets visitFields() call a Printer member for each field in wire order.
// The Printer pulls values from a Cursor and writes them to a Line, which cuts what exceeds the
// caller's buffer. Read failures are remembered by the Cursor and judged once at the end, when the
// fields printed so far are replaced by a "malformed" note.
constexpr uint32_t DATAPREFIX = 32;  // data bytes shown before "..."

// Indexed by type minus Tversion, so the order must follow the type numbers: Twalk, 110, is entry
// 10. Terror is never printed but keeps the later names in place.
const char* const TYPENAMES[] = {
    "Tversion", "Rversion", "Tauth",  "Rauth",  "Tattach", "Rattach", "Terror", "Rerror",
    "Tflush",   "Rflush",   "Twalk",  "Rwalk",  "Topen",   "Ropen",   "Tcreate", "Rcreate",
    "Tread",    "Rread",    "Twrite", "Rwrite", "Tclunk",  "Rclunk",  "Tremove", "Rremove",
    "Tstat",    "Rstat",    "Twstat", "Rwstat",
};

// Text into a caller's buffer that is always zero-terminated; what does not
// fit is dropped, and the line then ends in "...".
class Line {
 public:
  // Finishing at once makes the buffer a valid empty text before anything is put.
  Line(char* out, size_t capacity) : out_(out), capacity_(capacity) { finish(); }

  void put(char c) {
    // One byte stays free for the zero: a capacity of 8 holds 7 characters.
    if (capacity_ > 0 && used_ + 1 < capacity_) {
      out_[used_++] = c;
    } else {
      cut_ = true;
    }
  }
  void str(const char* s) {
    while (*s != '\0') put(*s++);
  }
  void dec(uint64_t v) {
    // The largest 64-bit value has 20 digits. They come out lowest first and are put in reverse;
    // the do loop makes 0 print as "0".
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) put(digits[--n]);
  }
  void hex(uint64_t v, int width) {
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) put("0123456789abcdef"[(v >> shift) & 15]);
  }
  void oct(uint32_t v) {
    char digits[12];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    } while (v != 0);
    // The leading zero marks octal: 493 prints as 0755.
    put('0');
    while (n > 0) put(digits[--n]);
  }
  // Quoted, with quotes, backslashes and what is not printable escaped.
  void quoted(const uint8_t* p, size_t n) {
    put('"');
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = p[i];
      if (c == '"' || c == '\\') {
        put('\\');
        put(static_cast<char>(c));
      } else if (c == '\n') {
        str("\\n");
      } else if (c == '\t') {
        str("\\t");
      } else if (c >= 0x20 && c < 0x7f) {
        put(static_cast<char>(c));
      } else {
        // Two digits per byte, so a multi-byte character shows as several escapes.
        str("\\x");
        hex(c, 2);
      }
    }
    put('"');
  }

  size_t used() const { return used_; }
  void backTo(size_t used) {
    // The text that was cut is dropped, so its mark goes too; if the kept part fills the buffer,
    // the next put sets it again.
    used_ = used;
    cut_ = false;
  }
  size_t finish() {
    if (capacity_ == 0) return 0;
    // A cut line is full, so the dots replace its last three characters: with capacity 8 they go
    // to 4, 5 and 6 and the zero to 7. At capacity 4 or less the text is cut without dots.
    if (cut_ && capacity_ > 4) {
      used_ = capacity_ - 4;
      out_[used_++] = '.';
      out_[used_++] = '.';
      out_[used_++] = '.';
    }
    out_[used_] = '\0';
    return used_;
  }

 private:
  char* out_;
  size_t capacity_;
  size_t used_ = 0;
  bool cut_ = false;
};

void printQid(Line& line, const Qid& q) {
  line.put('(');
  line.hex(q.path, 16);
  line.put(' ');
  line.dec(q.version);
  static const struct {
    uint8_t bit;
    char letter;
  } kinds[] = {{0x80, 'd'}, {0x40, 'a'}, {0x20, 'l'}, {0x10, 'm'}, {0x08, 'A'}, {0x04, 't'}};
  bool first = true;
  for (const auto& kind : kinds) {
    if ((q.type & kind.bit) == 0) continue;
    // The space comes only with a first letter, so type 0 leaves nothing after the version, and
    // 0xC0 gives " da".
    if (first) line.put(' ');
    first = false;
    line.put(kind.letter);
  }
  line.put(')');
}

// A directory entry's name, qid, mode and length, or its size when the
// bytes are not one entry.
void printEntry(Line& line, const uint8_t* p, uint16_t n) {
  // A cursor of its own keeps a bad entry from failing the message around it.
  Cursor c(p, n);
  const uint16_t size = c.u16();
  c.skip(6);  // type, dev
  const Qid qid = c.qid();
  const uint32_t mode = c.u32();
  c.skip(8);  // atime, mtime
  const uint64_t length = c.u64();
  uint16_t nameLength = 0;
  const uint8_t* name = c.textBytes(&nameLength);
  // Owner, group and last modifier are not shown, but must be passed for the end position to be
  // checked.
  for (int i = 0; i < 3; ++i) {
    uint16_t skipped;
    c.textBytes(&skipped);
  }
  // The size field leaves out its own two bytes: an entry of 66 bytes says 64. Nothing is printed
  // before this test, as earlier reads may have failed and given 0.
  if (!c.ok() || c.position() != n || size + 2u != n) {
    line.put('(');
    line.dec(n);
    line.str(" bytes, not one entry)");
    return;
  }
  line.quoted(name, nameLength);
  line.str(" qid ");
  printQid(line, qid);
  line.str(" mode ");
  line.oct(mode);
  line.str(" length ");
  line.dec(length);
}

bool endsWith(const char* name, const char* end) {
  size_t n = 0, e = 0;
  while (name[n] != '\0') ++n;
  while (end[e] != '\0') ++e;
  // Comparing lengths first keeps n - e from wrapping.
  return n >= e && std::memcmp(name + n - e, end, e) == 0;
}

// Reads each field from the bytes and prints it; the record only carries
// the type.
struct Printer {
  Cursor& c;
  Line& line;

  void name(const char* field) {
    line.put(' ');
    line.str(field);
    line.put(' ');
  }
  void number(const char* field, uint64_t v) {
    if (!c.ok()) return;
    name(field);
    // Matches fid, afid and newfid; the same value in another field prints as a plain number.
    if (v == NOFID && endsWith(field, "fid")) {
      line.str("-1");
    } else if (endsWith(field, "perm")) {
      line.oct(static_cast<uint32_t>(v));
    } else {
      line.dec(v);
    }
  }
  template <class T> void u8(const char* field, T&) { number(field, c.u8()); }
  template <class T> void u16(const char* field, T&) { number(field, c.u16()); }
  template <class T> void u32(const char* field, T&) { number(field, c.u32()); }
  template <class T> void u64(const char* field, T&) { number(field, c.u64()); }
  template <class T> void qid(const char* field, T&) {
    const Qid q = c.qid();
    if (!c.ok()) return;
    name(field);
    printQid(line, q);
  }
  void quotedText() {
    uint16_t n;
    const uint8_t* p = c.textBytes(&n);
    if (c.ok()) line.quoted(p, n);
  }
  template <class T> void text(const char* field, T&) {
    name(field);
    quotedText();
  }
  template <class N, class A> void names(N&, A&) {
    const uint16_t count = c.u16();
    if (count > MAXWELEM) c.fail();
    // A walk of no names prints only its two fids.
    if (count > 0 && c.ok()) line.str(" wname");
    for (int i = 0; i < count && c.ok(); ++i) {
      line.put(' ');
      quotedText();
    }
  }
  template <class N, class A> void qids(N&, A&) {
    const uint16_t count = c.u16();
    if (count > MAXWELEM) c.fail();
    if (count > 0 && c.ok()) line.str(" wqid");
    for (int i = 0; i < count && c.ok(); ++i) {
      const Qid q = c.qid();
      line.put(' ');
      printQid(line, q);
    }
  }
  template <class N, class D> void data(N&, D&) {
    const uint32_t count = c.u32();
    // Takes all the data, though only a prefix is shown, so that the cursor ends where the message
    // should.
    const uint8_t* p = c.raw(count);
    if (!c.ok()) return;
    number("count", count);
    line.put(' ');
    line.quoted(p, count < DATAPREFIX ? count : DATAPREFIX);
    // These dots stand outside the quotes: 100 bytes print as count 100, the first 32 quoted, then
    // "...".
    if (count > DATAPREFIX) line.str("...");
  }
  template <class N, class S> void stat(N&, S&) {
    const uint16_t count = c.u16();
    const uint8_t* p = c.raw(count);
    if (!c.ok()) return;
    name("stat");
    printEntry(line, p, count);
  }
};

}  // namespace

size_t formatMessage(const uint8_t* bytes, size_t length, char* out, size_t capacity) {
  Line line(out, capacity);
  if (bytes == nullptr || length < HEADERSIZE) {
    line.str("malformed: ");
    line.dec(bytes == nullptr ? 0 : length);
    line.str(" bytes, less than a header");
    return line.finish();
  }
  const uint16_t size = get16(bytes);
  StyxMessage m;
  m.type = bytes[4];
  if (!validType(m.type)) {
    line.str("malformed: type ");
    line.dec(m.type);
    line.str(" tag ");
    line.dec(get16(bytes + 5));
    return line.finish();
  }
  line.str(TYPENAMES[m.type - Tversion]);
  line.str(" tag ");
  line.dec(get16(bytes + 5));
  // Type and tag are kept even if the fields turn out bad.
  const size_t head = line.used();
  // Limited to the smaller of the two, so neither a false size nor a following message is read
  // into.
  Cursor c(bytes, size < length ? size : length);
  c.skip(HEADERSIZE);
  Printer printer{c, line};
  visitFields(printer, m);
  if (size < HEADERSIZE || size > length || !c.ok() || c.position() != size) {
    line.backTo(head);
    line.str(" malformed: size ");
    line.dec(size);
    if (size > length) {
      line.str(" of ");
      line.dec(length);
      line.str(" bytes");
    } else if (size >= HEADERSIZE && !c.ok()) {
      line.str(", bad fields");
    } else if (size >= HEADERSIZE) {
      line.str(", fields end at ");
      // A Tclunk of size 12 ends its fid at 11, so it prints "size 12, fields end at 11".
      line.dec(c.position());
    }
  }
  return line.finish();
}

}  // namespace styx
