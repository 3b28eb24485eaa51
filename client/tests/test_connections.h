// Connections for tests: one that logs every request on its way to another
// connection, and one that answers with scripted bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "client/connection.h"
#include "wire/styx.h"

namespace vireotest {

// The parts of a request that tests state sequences with.
struct Request {
  uint8_t type = 0;
  uint16_t tag = 0;
  uint32_t fid = 0;
  uint32_t newfid = 0;
  uint32_t afid = 0;
  std::string uname;
  std::string aname;
  std::vector<std::string> names;
  uint8_t mode = 0;
  uint64_t offset = 0;
  uint32_t count = 0;
  uint32_t size = 0;  // bytes sent
  bool unpacked = false;
};

inline Request decodeRequest(const std::string& bytes, uint32_t count) {
  Request r;
  r.size = count;
  std::string copy = bytes.substr(0, count);
  styx::StyxMessage m;
  if (copy.size() > 0xFFFF ||
      styx::unpackMessage(reinterpret_cast<uint8_t*>(&copy[0]), static_cast<uint16_t>(copy.size()),
                          m) == 0) {
    return r;
  }
  r.unpacked = true;
  r.type = m.type;
  r.tag = m.tag;
  r.fid = m.fid;
  switch (m.type) {
    case styx::Tattach:
      r.afid = m.afid;
      r.uname = m.uname ? m.uname : "";
      r.aname = m.aname ? m.aname : "";
      break;
    case styx::Twalk:
      r.newfid = m.newfid;
      for (int i = 0; i < m.nwname; ++i) r.names.push_back(m.wname[i]);
      break;
    case styx::Topen:
      r.mode = m.mode;
      break;
    case styx::Tread:
    case styx::Twrite:
      r.offset = m.offset;
      r.count = m.count;
      break;
    default:
      break;
  }
  return r;
}

// One line per request, e.g. "Twalk 2>10 lg/datain", "Tread 10 @0 #1024".
inline std::string describe(const Request& r) {
  if (!r.unpacked) return "unpackable";
  std::string s;
  const std::string fid = std::to_string(r.fid);
  switch (r.type) {
    case styx::Tattach:
      return "Tattach " + fid + " afid " + std::to_string(r.afid) + " " + r.uname + " " + r.aname;
    case styx::Twalk:
      s = "Twalk " + fid + ">" + std::to_string(r.newfid);
      for (size_t i = 0; i < r.names.size(); ++i) s += (i == 0 ? " " : "/") + r.names[i];
      return s;
    case styx::Topen:
      return "Topen " + fid + " mode " + std::to_string(r.mode);
    case styx::Tread:
      return "Tread " + fid + " @" + std::to_string(r.offset) + " #" + std::to_string(r.count);
    case styx::Twrite:
      return "Twrite " + fid + " @" + std::to_string(r.offset) + " #" + std::to_string(r.count);
    case styx::Tclunk:
      return "Tclunk " + fid;
    case styx::Tstat:
      return "Tstat " + fid;
    default:
      return "type " + std::to_string(r.type);
  }
}

inline std::vector<std::string> describe(const std::vector<Request>& log) {
  std::vector<std::string> lines;
  for (const Request& r : log) lines.push_back(describe(r));
  return lines;
}

class RecordingConnection : public vireo::Connection {
 public:
  explicit RecordingConnection(vireo::Connection& inner) : inner_(inner) {}
  const std::string& name() const override { return inner_.name(); }
  bool isConnected() const override { return inner_.isConnected(); }
  void receive(std::string& into, uint32_t& count) override {
    waiting_ = true;
    inner_.receive(into, count);
  }
  void receiveInto(uint8_t* into, uint32_t& count) override {
    waiting_ = true;
    inner_.receiveInto(into, count);
  }
  void transmit(std::string& bytes, uint32_t& count) override {
    // A request sent after waiting for a reply starts another round trip.
    if (waiting_ || log.empty()) ++roundTrips;
    waiting_ = false;
    // A batch holds several frames back to back.
    for (uint32_t at = 0; at + 4 <= count;) {
      const uint32_t size = static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
                            static_cast<uint8_t>(bytes[at + 2]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
      if (size < 4 || size > count - at) {
        log.push_back(decodeRequest(bytes.substr(at), count - at));
        break;
      }
      log.push_back(decodeRequest(bytes.substr(at), size));
      at += size;
    }
    inner_.transmit(bytes, count);
  }
  void endReply() override { inner_.endReply(); }
  void distrust() override { inner_.distrust(); }
  // The inner connection's, its settings included.
  vireo::ConnectionTraits traits() const override {
    vireo::ConnectionTraits t = inner_.traitsAsSet();
    if (limit != 0) t.maxMessage = limit;
    return t;
  }

  // The requests since the last call, described.
  std::vector<std::string> take() {
    std::vector<std::string> lines = describe(log);
    log.clear();
    roundTrips = 0;
    waiting_ = true;
    return lines;
  }

  std::vector<Request> log;
  // Runs of requests sent back to back since the last take().
  int roundTrips = 0;
  // When not 0, the message size reported instead of the inner one's, as a
  // peer that negotiated less would.
  uint32_t limit = 0;

 private:
  vireo::Connection& inner_;
  bool waiting_ = true;
};

// In a scripted reply, stands for the tag of the request it answers.
constexpr uint16_t TAG = 0xFFFE;

// Answers each request with the next scripted reply, or with nothing once
// the script has run out.
class ScriptedConnection : public vireo::Connection {
 public:
  const std::string& name() const override { return name_; }
  bool isConnected() const override { return true; }
  void receive(std::string& into, uint32_t& count) override {
    const size_t available = pending_.size() - position_;
    if (count > available) count = static_cast<uint32_t>(available);
    into.append(pending_, position_, count);
    position_ += count;
  }
  void transmit(std::string& bytes, uint32_t& count) override {
    log.push_back(decodeRequest(bytes, count));
    pending_.clear();
    position_ = 0;
    if (!script.empty()) {
      pending_ = script.front();
      script.pop_front();
    }
    if (pending_.size() >= 7 && static_cast<uint8_t>(pending_[5]) == 0xFE &&
        static_cast<uint8_t>(pending_[6]) == 0xFF && log.back().unpacked) {
      pending_[5] = static_cast<char>(log.back().tag & 0xFF);
      pending_[6] = static_cast<char>(log.back().tag >> 8);
    }
  }
  void endReply() override {}
  void distrust() override { ++distrusted; }
  int distrusted = 0;  // times the client found a reply out of step

  std::deque<std::string> script;
  std::vector<Request> log;

 private:
  std::string name_ = "scripted";
  std::string pending_;
  size_t position_ = 0;
};

// Reply bytes, built field by field.
class Bytes {
 public:
  Bytes& u8(uint32_t v) {
    s_ += static_cast<char>(v & 0xFF);
    return *this;
  }
  Bytes& u16(uint32_t v) { return u8(v).u8(v >> 8); }
  Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes& u64(uint32_t v) { return u32(v).u32(0); }
  Bytes& text(const std::string& t) {
    u16(static_cast<uint32_t>(t.size()));
    s_ += t;
    return *this;
  }
  Bytes& raw(const std::string& r) {
    s_ += r;
    return *this;
  }
  Bytes& qid(uint8_t type, uint32_t path) { return u8(type).u32(0).u64(path); }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// A whole message: size field counting everything, then type, tag, body.
inline std::string frame(uint8_t type, uint16_t tag, const std::string& body) {
  return Bytes().u32(static_cast<uint32_t>(7 + body.size())).u8(type).u16(tag).raw(body).str();
}

// One packed directory entry.
inline std::string entry(const std::string& name, uint32_t mode, uint32_t length) {
  styx::DirEntry e;
  e.type = 0x58;
  e.dev = 0x78;
  e.qid.type = (mode & styx::DMDIR) ? styx::QTDIR : uint8_t{0};
  e.mode = mode;
  e.name = name.c_str();
  std::string bytes(styx::dirEntrySize(e), '\0');
  styx::packDirEntry(e, reinterpret_cast<uint8_t*>(&bytes[0]), static_cast<uint16_t>(bytes.size()),
                     length);
  return bytes;
}

// The two replies a new client needs: Rattach and the clone's Rwalk.
inline void scriptAttach(ScriptedConnection& c) {
  c.script.push_back(frame(styx::Rattach, TAG, Bytes().qid(styx::QTDIR, 0).str()));
  c.script.push_back(frame(styx::Rwalk, TAG, Bytes().u16(0).str()));
}

}  // namespace vireotest
