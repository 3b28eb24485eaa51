// Replays one-line requests against test devices and renders each reply as
// one line, so that a conversation with the device reads as a table.
//
// Request lines: a T-message name, then key=value fields (numbers in C
// notation, NOFID and NOTAG allowed) and quoted texts in wire order:
//   Tversion tag=7 msize=8192 "9P2000"
//   Tattach tag=1 fid=1 afid=NOFID "nobody" ""
//   Twalk tag=1 fid=1 newfid=10 "lg" "datain"
//   Twrite tag=1 fid=10 offset=60 "x"*100       (a text may repeat)
//   Twstat tag=1 fid=10 length=0               (unnamed fields: "don't touch")
//   raw 07000000 6a 0100                       (bytes as they are)
// A line may start with "B " to address the second device; "rebuild" (or
// "B rebuild") builds a device again into its server object; "texts errno"
// and "texts library" choose the device's error texts.
//
// Reply lines: the R-message name, tag and fields; qids as (type version
// path) with the type in hex; data as a quoted text with \xNN escapes, or,
// when it splits exactly into directory entries, as [name mode length qid]
// per entry; "none" when nothing was sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/orlop.h"

namespace transcript {

// Packs a request line; false with a reason in error when it does not parse.
bool parseRequest(const std::string& line, std::vector<uint8_t>& bytes, std::string& error);

// Renders one reply (the bytes the sink received, head and data joined).
std::string formatReply(const std::vector<uint8_t>& reply);

// Renders a directory entry; false when the bytes hold no well-formed entry.
bool formatEntries(const uint8_t* bytes, size_t length, std::string& out);

// One test device in its own server object, with a sink that checks how each
// reply is framed.
class Device {
 public:
  Device();
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool rebuild();
  // Sends one request and renders what came back.
  std::string exchange(const std::vector<uint8_t>& request);
  // A request line (or "rebuild") and its reply line.
  std::string run(const std::string& line);
  // What the sink received for the last request, each reply joined.
  const std::vector<std::vector<uint8_t>>& replies() const { return replies_; }
  orlop::StyxServer& server() { return server_; }

 private:
  static int sink(orlop::StyxServer* server, uint16_t headLength, const uint8_t* head,
                  uint16_t dataLength, const uint8_t* data);

  orlop::StyxServer server_;
  std::vector<std::vector<uint8_t>> replies_;
  std::string framingFault_;
};

// Two devices side by side and the line dispatcher over them.
class Transcript {
 public:
  bool built() const { return built_; }
  std::string run(const std::string& line);

 private:
  Device a_;
  Device b_;
  bool built_ = a_.rebuild() && b_.rebuild();
};

}  // namespace transcript
