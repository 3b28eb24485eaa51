// Request lines -> packed requests.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "server/testdevice/tests/transcript.h"
#include "wire/styx.h"

namespace transcript {
namespace {

using styx::StyxMessage;

const std::map<std::string, uint8_t> REQUEST_TYPES = {
    {"Tversion", styx::Tversion}, {"Tauth", styx::Tauth},   {"Tattach", styx::Tattach},
    {"Tflush", styx::Tflush},     {"Twalk", styx::Twalk},   {"Topen", styx::Topen},
    {"Tcreate", styx::Tcreate},   {"Tread", styx::Tread},   {"Twrite", styx::Twrite},
    {"Tclunk", styx::Tclunk},     {"Tremove", styx::Tremove}, {"Tstat", styx::Tstat},
    {"Twstat", styx::Twstat},
};

// The raw parts of a line, before anything is checked against the request type. Numbers are kept
// by key, texts in the order written.
struct Fields {
  std::string type;
  std::map<std::string, uint64_t> numbers;
  std::deque<std::string> texts;
};

bool parseNumber(const std::string& text, uint64_t& value) {
  if (text == "NOFID") return value = styx::NOFID, true;
  if (text == "NOTAG") return value = styx::NOTAG, true;
  // An empty text has to be refused here: strtoull would stop at its end at once and the final
  // test would accept it as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // Base 0 takes the notation from the prefix: 0x10 is 16, 010 is 8 and 10 is ten, so permissions
  // can be written in octal.
  value = std::strtoull(text.c_str(), &end, 0);
  // Anything left after the digits makes the number invalid, as in 12z.
  return *end == '\0';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One quoted segment at line[pos] (which is '"'), with \", \\ and \xNN.
bool parseQuoted(const std::string& line, size_t& pos, std::string& out, std::string& error) {
  ++pos;
  while (pos < line.size() && line[pos] != '"') {
    char c = line[pos++];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character leaves the loop and ends up in the "unterminated text"
    // error below.
    if (pos >= line.size()) break;
    char e = line[pos++];
    if (e == 'x') {
      // Each position is checked before it is read, so an escape cut off by the end of the line
      // counts as a bad digit.
      int hi = pos < line.size() ? hexDigit(line[pos]) : -1;
      int lo = pos + 1 < line.size() ? hexDigit(line[pos + 1]) : -1;
      if (hi < 0 || lo < 0) return error = "bad \\x escape", false;
      // For \x4a this gives 4 * 16 + 10 = 74, the letter J.
      out += static_cast<char>(hi * 16 + lo);
      pos += 2;
    } else if (e == '"' || e == '\\') {
      out += e;
    } else {
      return error = std::string("unknown escape \\") + e, false;
    }
  }
  if (pos >= line.size()) return error = "unterminated text", false;
  // Leaves pos just after the closing quote, where parseText looks for '*' or '+'.
  ++pos;
  return true;
}

// A text: segments joined by '+', each a quoted text optionally repeated
// with *N.
bool parseText(const std::string& line, size_t& pos, std::string& out, std::string& error) {
  // "ab"*3+"c" takes two rounds and gives abababc. A repeat of 0 is accepted and adds nothing.
  for (;;) {
    std::string segment;
    if (!parseQuoted(line, pos, segment, error)) return false;
    size_t repeat = 1;
    if (pos < line.size() && line[pos] == '*') {
      size_t start = ++pos;
      while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
      if (start == pos) return error = "repeat without a count", false;
      repeat = std::strtoul(line.substr(start, pos - start).c_str(), nullptr, 10);
    }
    for (size_t i = 0; i < repeat; ++i) out += segment;
    // parseQuoted expects to stand on a quote, so '+' only continues the text when one follows.
    // Otherwise pos stays on the '+' and splitFields takes it as the start of a word.
    if (pos < line.size() && line[pos] == '+' && pos + 1 < line.size() && line[pos + 1] == '"') {
      ++pos;
      continue;
    }
    return true;
  }
}

// Fields and texts may come in any order; the first word without '=' is the request type and a
// second such word is an error.
bool splitFields(const std::string& line, Fields& fields, std::string& error) {
  size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    if (line[pos] == '"') {
      // The text is added first and filled in place; after a parse error the caller drops the
      // whole Fields.
      fields.texts.emplace_back();
      if (!parseText(line, pos, fields.texts.back(), error)) return false;
      continue;
    }
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(pos, end - pos);
    pos = end;
    size_t equals = word.find('=');
    if (fields.type.empty() && equals == std::string::npos) {
      fields.type = word;
      continue;
    }
    if (equals == std::string::npos) return error = "stray word " + word, false;
    uint64_t value = 0;
    if (!parseNumber(word.substr(equals + 1), value)) return error = "bad number in " + word, false;
    // A key given twice keeps the later value.
    fields.numbers[word.substr(0, equals)] = value;
  }
  return true;
}

bool parseRaw(const std::string& hex, std::vector<uint8_t>& bytes, std::string& error) {
  // Holds the first digit of a pair until the second arrives; -1 means none is waiting. Spaces are
  // skipped even between the two digits of a byte.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int d = hexDigit(c);
    if (d < 0) return error = "bad hex digit", false;
    if (high < 0) {
      high = d;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) return error = "odd number of hex digits", false;
  return true;
}

void put(std::vector<uint8_t>& out, uint64_t value, int size) {
  // Lowest byte first, as the protocol has it: 0x1234 in two bytes becomes 34 12.
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A Twstat entry in wire form; every field not named is "don't touch".
std::vector<uint8_t> wstatEntry(const Fields& fields) {
  // The caller passes the all-ones value of the field's own width, which is how a Twstat marks a
  // field to be left alone.
  auto field = [&](const char* name, uint64_t dontTouch) {
    auto it = fields.numbers.find(name);
    return it == fields.numbers.end() ? dontTouch : it->second;
  };
  // An empty name is likewise "don't touch", so a line without a text does not rename.
  std::string name = fields.texts.empty() ? std::string() : fields.texts.front();
  std::vector<uint8_t> body;
  // The order of these calls is the wire layout, so none may be moved.
  put(body, field("type", 0xFFFF), 2);
  put(body, field("dev", 0xFFFFFFFF), 4);
  put(body, 0xFF, 1);                       // qid type
  put(body, 0xFFFFFFFF, 4);                 // qid version
  put(body, ~uint64_t{0}, 8);               // qid path
  put(body, field("mode", 0xFFFFFFFF), 4);
  put(body, field("atime", 0xFFFFFFFF), 4);
  put(body, field("mtime", 0xFFFFFFFF), 4);
  put(body, field("length", ~uint64_t{0}), 8);
  put(body, name.size(), 2);
  body.insert(body.end(), name.begin(), name.end());
  for (int i = 0; i < 3; ++i) put(body, 0, 2);  // uid, gid, muid
  std::vector<uint8_t> entry;
  // The size leaves out its own two bytes. With no fields and no name the body is 47 bytes, so the
  // entry is 49 bytes long and begins with 47.
  put(entry, body.size(), 2);
  entry.insert(entry.end(), body.begin(), body.end());
  return entry;
}

// Returns given itself when that number is acceptable, so the caller needs only one comparison.
// Three texts for a Twstat return 1 and fail it.
size_t textsWanted(uint8_t type, size_t given) {
  switch (type) {
    case styx::Tversion: case styx::Tcreate: case styx::Twrite: return 1;
    case styx::Tauth: case styx::Tattach: return 2;
    case styx::Twalk: return given;
    case styx::Twstat: return given <= 1 ? given : 1;
    default: return 0;
  }
}

// Needs an entry for every type in REQUEST_TYPES, because parseRequest looks the type up with
// at(), which throws when it is missing. Twrite has no "count" since its text decides it.
const std::map<uint8_t, std::vector<std::string>> ALLOWED_KEYS = {
    {styx::Tversion, {"tag", "msize"}},
    {styx::Tauth, {"tag", "afid"}},
    {styx::Tattach, {"tag", "fid", "afid"}},
    {styx::Tflush, {"tag", "oldtag"}},
    {styx::Twalk, {"tag", "fid", "newfid"}},
    {styx::Topen, {"tag", "fid", "mode"}},
    {styx::Tcreate, {"tag", "fid", "perm", "mode"}},
    {styx::Tread, {"tag", "fid", "offset", "count"}},
    {styx::Twrite, {"tag", "fid", "offset"}},
    {styx::Tclunk, {"tag", "fid"}},
    {styx::Tremove, {"tag", "fid"}},
    {styx::Tstat, {"tag", "fid"}},
    {styx::Twstat, {"tag", "fid", "type", "dev", "mode", "atime", "mtime", "length"}},
};

}  // namespace

bool parseRequest(const std::string& line, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  // Raw bytes skip every check below, so a script can send malformed messages on purpose.
  if (line.compare(0, 4, "raw ") == 0) return parseRaw(line.substr(4), bytes, error);

  Fields fields;
  if (!splitFields(line, fields, error)) return false;
  auto type = REQUEST_TYPES.find(fields.type);
  if (type == REQUEST_TYPES.end()) return error = "unknown request " + fields.type, false;
  const auto& allowed = ALLOWED_KEYS.at(type->second);
  for (const auto& [key, value] : fields.numbers) {
    (void)value;
    bool known = false;
    for (const auto& k : allowed) known = known || k == key;
    if (!known) return error = "field " + key + " does not belong to " + fields.type, false;
  }
  if (textsWanted(type->second, fields.texts.size()) != fields.texts.size())
    return error = "wrong number of texts for " + fields.type, false;
  if (type->second == styx::Twalk && fields.texts.size() > styx::MAXWELEM)
    return error = "too many names", false;

  auto number = [&](const char* key, uint64_t otherwise) {
    auto it = fields.numbers.find(key);
    return it == fields.numbers.end() ? otherwise : it->second;
  };
  StyxMessage m;
  m.type = type->second;
  m.tag = static_cast<uint16_t>(number("tag", 0));
  m.fid = static_cast<uint32_t>(number("fid", 0));
  // An attach without afid means no authentication, which the protocol writes as NOFID and not as
  // 0.
  m.afid = static_cast<uint32_t>(number("afid", styx::NOFID));
  m.newfid = static_cast<uint32_t>(number("newfid", 0));
  m.msize = static_cast<uint32_t>(number("msize", 0));
  m.oldtag = static_cast<uint16_t>(number("oldtag", 0));
  m.offset = number("offset", 0);
  m.count = static_cast<uint32_t>(number("count", 0));
  m.perm = static_cast<uint32_t>(number("perm", 0));
  // In a Twstat the key "mode" is the 32-bit file mode, which wstatEntry puts into the entry;
  // m.mode is the one-byte open mode.
  if (m.type != styx::Twstat) m.mode = static_cast<uint8_t>(number("mode", 0));

  const auto& texts = fields.texts;
  // The message only points at its texts and at this entry, so both must live until packMessage
  // has run. That is why entry is declared outside the switch.
  std::vector<uint8_t> entry;
  switch (m.type) {
    case styx::Tversion: m.version = texts[0].c_str(); break;
    case styx::Tauth:
    case styx::Tattach:
      m.uname = texts[0].c_str();
      m.aname = texts[1].c_str();
      break;
    case styx::Tcreate: m.name = texts[0].c_str(); break;
    case styx::Twalk:
      m.nwname = static_cast<uint16_t>(texts.size());
      for (size_t i = 0; i < texts.size(); ++i) m.wname[i] = texts[i].c_str();
      break;
    case styx::Twrite:
      // Data and size are passed, not a C string, so zero bytes in the text are written too. The
      // names and versions above end at their first zero byte.
      m.data = reinterpret_cast<const uint8_t*>(texts[0].data());
      m.count = static_cast<uint32_t>(texts[0].size());
      break;
    case styx::Twstat:
      entry = wstatEntry(fields);
      m.stat = entry.data();
      m.nstat = static_cast<uint16_t>(entry.size());
      break;
    default: break;
  }
  uint16_t size = styx::messageSize(m);
  if (size == 0) return error = "request cannot be packed", false;
  bytes.resize(size);
  // Writing a different size than messageSize announced is treated as an error, so bytes holds a
  // complete message on success.
  if (styx::packMessage(m, bytes.data(), bytes.size()) != size)
    return error = "packing failed", false;
  return true;
}

}  // namespace transcript
