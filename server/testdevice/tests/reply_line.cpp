// Replies -> reply lines.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "server/testdevice/tests/transcript.h"
#include "wire/styx.h"

namespace transcript {
namespace {

// Holds reply types only, so a request type coming back from the server is reported by formatReply
// as unexpected.
const std::map<uint8_t, const char*> REPLY_NAMES = {
    {styx::Rversion, "Rversion"}, {styx::Rauth, "Rauth"},   {styx::Rattach, "Rattach"},
    {styx::Rerror, "Rerror"},     {styx::Rflush, "Rflush"}, {styx::Rwalk, "Rwalk"},
    {styx::Ropen, "Ropen"},       {styx::Rcreate, "Rcreate"}, {styx::Rread, "Rread"},
    {styx::Rwrite, "Rwrite"},     {styx::Rclunk, "Rclunk"}, {styx::Rremove, "Rremove"},
    {styx::Rstat, "Rstat"},       {styx::Rwstat, "Rwstat"},
};

// The attribute lets the compiler check the arguments against the pattern: parameter 1 is the
// pattern and the values start at parameter 2.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  // Longer results are cut to 255 characters, so callers append names and data as strings instead
  // of passing them through here.
  char text[256];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// The type is in hex, the version and path in decimal, so a directory with path 5 reads (80 0 5).
std::string qid(const styx::Qid& q) {
  return format("(%x %u %llu)", static_cast<unsigned>(q.type), q.version,
                static_cast<unsigned long long>(q.path));
}

// Uses the same escapes that parseQuoted reads, so a text copied from a reply line can be used in
// a request line. A newline byte becomes \x0a.
std::string quoted(const uint8_t* bytes, size_t length) {
  std::string out = "\"";
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += format("\\x%02x", c);
    }
  }
  return out + "\"";
}

// Quoted text, with runs of 16 or more equal bytes written as "c"*N.
std::string dataText(const uint8_t* bytes, size_t length) {
  // The loop below adds nothing for empty data, so the pair of quotes has to come from here.
  if (length == 0) return "\"\"";
  std::string out;
  size_t plain = 0;  // start of the bytes not yet written
  size_t i = 0;
  auto append = [&](const std::string& part) { out += (out.empty() ? "" : "+") + part; };
  while (i < length) {
    size_t run = 1;
    while (i + run < length && bytes[i + run] == bytes[i]) ++run;
    // For "ab", twenty zero bytes and "c", the run found at i = 2 first writes out "ab", then
    // "\x00"*20, and the tail adds "c", all joined by '+'. Shorter runs stay in the plain part.
    if (run >= 16) {
      if (i > plain) append(quoted(bytes + plain, i - plain));
      append(quoted(bytes + i, 1) + format("*%zu", run));
      plain = i + run;
    }
    // Steps over the whole run, so no run is measured again from its middle.
    i += run;
  }
  if (length > plain) append(quoted(bytes + plain, length - plain));
  return out;
}

std::string mode(uint32_t m) {
  // The directory bit becomes the letter d and is removed from the number, so a directory with
  // permissions 0555 prints as d0555.
  if (m & styx::DMDIR) return format("d%#o", m & ~styx::DMDIR);
  return format("%#o", m);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Succeeds only when the bytes are one or more complete entries with nothing left over. The text
// is built apart, so out keeps its old value when an entry is malformed.
bool formatEntries(const uint8_t* bytes, size_t length, std::string& out) {
  std::string text;
  size_t pos = 0;
  while (pos < length) {
    styx::DirEntry e;
    char area[4 * 256];
    size_t left = length - pos;
    // The unpacker takes a 16-bit length, so more remaining bytes than that are capped instead of
    // being cut down by the cast.
    uint16_t used = styx::unpackDirEntry(bytes + pos, static_cast<uint16_t>(left > 0xFFFF ? 0xFFFF : left),
                                         e, area, sizeof area);
    // The size at the start of an entry does not count its own two bytes: an entry that takes 60
    // bytes stores 58.
    if (used == 0 || get16(bytes + pos) + 2u != used) return false;
    // The owner texts follow the name in the area.
    const char* uid = e.name + std::strlen(e.name) + 1;
    const char* gid = uid + std::strlen(uid) + 1;
    const char* muid = gid + std::strlen(gid) + 1;
    text += (text.empty() ? "[" : " [") + std::string(e.name) + " " + mode(e.mode) +
            format(" %llu ", static_cast<unsigned long long>(e.length)) + qid(e.qid);
    // Type, dev and owners are printed only when they differ from these usual values, which keeps
    // ordinary lines short.
    if (e.type != 0x58 || e.dev != 0x78) text += format(" type=%#x dev=%#x", e.type, e.dev);
    if (std::strcmp(uid, "nobody") || std::strcmp(gid, "nobody") || std::strcmp(muid, "nobody"))
      text += std::string(" owners=") + uid + "," + gid + "," + muid;
    text += "]";
    pos += used;
  }
  out = text;
  return length > 0;
}

std::string formatReply(const std::vector<uint8_t>& reply) {
  // Unpacking works on a writable copy, while the fallback line below still prints the reply as it
  // was received.
  std::vector<uint8_t> bytes = reply;
  styx::StyxMessage m;
  // Without the size test the cast would wrap, and a reply of 65536 bytes would be passed on as
  // length 0.
  uint16_t size = bytes.size() <= 0xFFFF
                      ? styx::unpackMessage(bytes.data(), static_cast<uint16_t>(bytes.size()), m)
                      : 0;
  // Bytes left over after the message count as a failure too.
  if (size == 0 || size != bytes.size())
    return "unpackable reply " + dataText(reply.data(), reply.size());
  auto name = REPLY_NAMES.find(m.type);
  if (name == REPLY_NAMES.end()) return format("unexpected type %u", m.type);
  std::string line = format("%s tag=%u", name->second, m.tag);
  switch (m.type) {
    case styx::Rversion:
      return line + format(" msize=%u ", m.msize) +
             quoted(reinterpret_cast<const uint8_t*>(m.version), std::strlen(m.version));
    case styx::Rerror:
      return line + " " + quoted(reinterpret_cast<const uint8_t*>(m.ename), std::strlen(m.ename));
    case styx::Rauth: return line + " " + qid(m.aqid);
    case styx::Rattach: return line + " " + qid(m.qid);
    case styx::Rwalk:
      line += format(" nwqid=%u", m.nwqid);
      for (int i = 0; i < m.nwqid; ++i) line += " " + qid(m.wqid[i]);
      return line;
    case styx::Ropen:
    case styx::Rcreate: return line + " " + qid(m.qid) + format(" iounit=%u", m.iounit);
    case styx::Rread: {
      line += format(" count=%u ", m.count);
      std::string entries;
      // Nothing here tells a directory fid from a file fid, so data that parses entirely as
      // entries is shown as entries. An empty read fails that test and prints as "".
      if (formatEntries(m.data, m.count, entries)) return line + entries;
      return line + dataText(m.data, m.count);
    }
    case styx::Rwrite: return line + format(" count=%u", m.count);
    case styx::Rstat: {
      std::string entry;
      if (formatEntries(m.stat, m.nstat, entry)) return line + " " + entry;
      return line + " malformed " + dataText(m.stat, m.nstat);
    }
    // Rflush, Rclunk, Rremove and Rwstat carry nothing beyond the tag.
    default: return line;
  }
}

}  // namespace transcript
