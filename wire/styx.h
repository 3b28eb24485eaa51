// Styx (9P2000) wire format: messages and directory entries.
//
// The codec keeps no state, never throws and never allocates. Sizes are
// 16-bit: no message is longer than 65535 bytes, and 0 means failure.
// Unpacking works in place: texts are zero-terminated inside the received
// bytes, and data and stat point into them, so those bytes must be writable
// and must outlive the unpacked record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace styx {

enum MessageType : uint8_t {
  Tversion = 100, Rversion,
  Tauth = 102, Rauth,
  Tattach = 104, Rattach,
  Terror = 106, Rerror,
  Tflush = 108, Rflush,
  Twalk = 110, Rwalk,
  Topen = 112, Ropen,
  Tcreate = 114, Rcreate,
  Tread = 116, Rread,
  Twrite = 118, Rwrite,
  Tclunk = 120, Rclunk,
  Tremove = 122, Rremove,
  Tstat = 124, Rstat,
  Twstat = 126, Rwstat,
};

constexpr uint16_t NOTAG = 0xFFFF;
constexpr uint32_t NOFID = 0xFFFFFFFFu;
constexpr int MAXWELEM = 16;
constexpr uint16_t MAXMESSAGE = 0xFFFF;
constexpr uint16_t HEADERSIZE = 7;   // size[4] type[1] tag[2]
constexpr uint16_t RREADHEAD = 11;   // header and count[4]
constexpr uint16_t IOHEADERSIZE = 23; // Twrite before its data

// Open modes.
constexpr uint8_t OREAD = 0, OWRITE = 1, ORDWR = 2, OEXEC = 3;
constexpr uint8_t OTRUNC = 0x10, ORCLOSE = 0x40;

constexpr uint8_t QTDIR = 0x80;
constexpr uint32_t DMDIR = 0x80000000u;

struct Qid {
  uint64_t path = 0;
  uint32_t version = 0;
  uint8_t type = 0;
};

// One message. Only the fields of the current type are meaningful. Text
// fields are zero-terminated strings or null (packed as length 0); data and
// stat point at count and nstat bytes. The record owns none of them.
struct StyxMessage {
  uint8_t type = 0;
  uint32_t fid = 0;
  uint16_t tag = 0;

  uint32_t msize = 0;          // Tversion, Rversion
  const char* version = nullptr;
  uint16_t oldtag = 0;         // Tflush
  const char* ename = nullptr; // Rerror
  Qid qid;                     // Rattach, Ropen, Rcreate
  uint32_t iounit = 0;         // Ropen, Rcreate
  Qid aqid;                    // Rauth
  uint32_t afid = 0;           // Tauth, Tattach
  const char* uname = nullptr;
  const char* aname = nullptr;
  uint32_t perm = 0;           // Tcreate
  const char* name = nullptr;
  uint8_t mode = 0;            // Tcreate, Topen
  uint32_t newfid = 0;         // Twalk
  uint16_t nwname = 0;
  const char* wname[MAXWELEM] = {};
  uint16_t nwqid = 0;          // Rwalk
  Qid wqid[MAXWELEM];
  uint64_t offset = 0;         // Tread, Twrite
  uint32_t count = 0;          // Tread, Twrite, Rread, Rwrite
  const uint8_t* data = nullptr; // Twrite, Rread
  uint16_t nstat = 0;          // Rstat, Twstat
  const uint8_t* stat = nullptr;
};

// Packed size of the record, or 0 when it cannot be packed. For Rread it is
// the 11-byte head only; the data travels as a second piece.
uint16_t messageSize(const StyxMessage& m);

// Packs into buf, which holds capacity bytes. Returns the packed size, or 0
// (without writing) when the record cannot be packed or does not fit. An
// Rread packs its 11-byte head, whose size field counts the data too.
uint16_t packMessage(const StyxMessage& m, uint8_t* buf, size_t capacity);

// Unpacks the message at the front of bytes (length bytes available) into m.
// Returns the message's size, or 0 when the bytes hold no valid message. A
// text holding a zero byte is refused. Nothing past the message's size field
// is read or written, so a following message stays intact even on failure.
uint16_t unpackMessage(uint8_t* bytes, uint16_t length, StyxMessage& m);

// True for the thirteen request types of 9P2000 (Terror excluded).
bool isRequestType(uint8_t type);

// Describes the message at the front of bytes in one line, in the 9P
// tools' notation: `Twalk tag 1 fid 2 newfid 10 wname "util" "u32"`,
// `Rread tag 3 count 2 "42"`. Texts are quoted and escaped; data shows its
// first 32 bytes so, then "..." when there is more. Bytes that do not hold
// a message unpackMessage would take print as "malformed" with the reason.
// Reads nothing past length and writes nothing but out, which is always
// zero-terminated (capacity > 0); a line longer than capacity ends in "...".
// Returns the line's length.
size_t formatMessage(const uint8_t* bytes, size_t length, char* out, size_t capacity);

// One directory entry (the stat structure). Texts are not owned; a null
// owner, group or last modifier is packed as "nobody".
struct DirEntry {
  uint16_t type = 0;
  uint16_t dev = 0;
  Qid qid;
  uint32_t mode = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  uint64_t length = 0;          // filled by unpackDirEntry only
  const char* name = nullptr;
  const char* uid = nullptr;
  const char* gid = nullptr;
  const char* muid = nullptr;
};

constexpr uint16_t DIRENTRYFIXED = 49;

// 49 + the four texts' lengths (a null name counts as empty, a null owner,
// group or last modifier as "nobody"); 0 when that passes 65535.
uint16_t dirEntrySize(const DirEntry& e);

// Packs e with the given length. Returns the packed size; 2 when the buffer
// is too small (its first two bytes then hold the size field); 0 on other
// failure (capacity below 2 writes nothing).
uint16_t packDirEntry(const DirEntry& e, uint8_t* buf, uint16_t capacity, uint64_t length);

// Unpacks one entry from the front of bytes. The four texts are copied,
// zero-terminated, into area (when not null) and e.name, e.uid, e.gid and
// e.muid point at them; without an area they are the empty text. A text holding a zero byte, or
// texts that do not fit areaCapacity, fail. Returns the bytes the entry
// occupies, or 0 on failure.
uint16_t unpackDirEntry(const uint8_t* bytes, uint16_t length, DirEntry& e, char* area,
                        uint16_t areaCapacity);

}  // namespace styx
