/*
 * Builds pcapng blocks in memory and writes them to a file descriptor. The constructor puts down
 * the section and interface blocks that a reader needs before the first packet. After that, write
 * cuts a message into pieces that fit an IPv4 packet, and segment wraps a piece in invented IPv4
 * and TCP headers. Two sequence counters link the packets into one TCP stream, so messages must be
 * written in the order they went. A failed write closes the descriptor for good.
 */
#include "client/capture_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/vireo.h"

namespace vireo {
namespace {

constexpr uint32_t LINKTYPE_RAW = 101;  // IPv4 or IPv6 with no link header
constexpr uint16_t CLIENT_PORT = 49152;
constexpr uint16_t SERVER_PORT = 564;
constexpr uint8_t CLIENT_ADDRESS[4] = {127, 0, 0, 1};
constexpr uint8_t SERVER_ADDRESS[4] = {127, 0, 0, 2};
constexpr size_t HEADERS = 20 + 20;  // IPv4 and TCP, no options
// The 16-bit IPv4 total length counts both headers too, which leaves 65535 - 40 = 65495 bytes.
constexpr size_t MOST_PAYLOAD = 0xFFFF - HEADERS;

void put16le(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
void put32le(std::string& s, uint32_t v) {
  put16le(s, uint16_t(v & 0xFFFF));
  put16le(s, uint16_t(v >> 16));
}
void put16be(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v & 0xFF));
}
void put32be(std::string& s, uint32_t v) {
  put16be(s, uint16_t(v >> 16));
  put16be(s, uint16_t(v & 0xFFFF));
}
void pad4(std::string& s) {
  while (s.size() % 4 != 0) s.push_back('\0');
}
// A block's total length appears in its second word and at its end.
void closeBlock(std::string& s) {
  // Expects exactly one block in s, already padded to four bytes, with a placeholder at offset 4.
  // Room for the trailing length comes first so that the total counts it: the section header has
  // 24 bytes here, and both places get 28.
  put32le(s, 0);
  const uint32_t total = static_cast<uint32_t>(s.size());
  for (size_t at : {size_t(4), s.size() - 4}) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(total >> (8 * i) & 0xFF);
  }
}

bool writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    // An interrupted write is tried again and a short one goes on from where it stopped; a result
    // of 0 counts as failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The checksum field must still be zero. Carries are folded back into the low 16 bits: a packet
// without payload sums to 0x1C331, folds to 0xC332 and yields 0x3CCD.
uint16_t ipChecksum(const uint8_t* header) {
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

CaptureFile::CaptureFile(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw Error("cannot create capture " + path + ": " + std::strerror(errno), -1);
  std::string head;
  // Section header: byte-order magic, version 1.0, length unknown.
  put32le(head, 0x0A0D0D0A);
  put32le(head, 0);
  put32le(head, 0x1A2B3C4D);
  put16le(head, 1);
  put16le(head, 0);
  put32le(head, 0xFFFFFFFF);
  put32le(head, 0xFFFFFFFF);
  closeBlock(head);
  // Interface: raw IP, whole packets, nanosecond time stamps.
  std::string interface;
  put32le(interface, 1);
  put32le(interface, 0);
  put16le(interface, LINKTYPE_RAW);
  put16le(interface, 0);
  put32le(interface, 0);
  // One byte of value, 9, sets the unit to 10^-9 s; without this option readers assume
  // microseconds.
  put16le(interface, 9);  // if_tsresol
  put16le(interface, 1);
  interface.push_back(9);
  pad4(interface);
  put32le(interface, 0);  // end of options
  closeBlock(interface);
  if (!writeAll(fd_, head + interface)) {
    // close may change errno, so it is kept for the message. The destructor does not run when a
    // constructor throws, so the descriptor is closed here.
    const int saved = errno;
    ::close(fd_);
    fd_ = -1;
    throw Error("cannot write capture " + path + ": " + std::strerror(saved), -1);
  }
}

CaptureFile::~CaptureFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool CaptureFile::write(bool outgoing, const uint8_t* bytes, size_t length, uint64_t unixNs) {
  if (fd_ < 0) return false;
  // The test comes last so that an empty message still gives one packet. 70000 bytes become
  // segments of 65495 and 4505 with the same time stamp.
  do {
    const size_t part = length < MOST_PAYLOAD ? length : MOST_PAYLOAD;
    if (!segment(outgoing, bytes, part, unixNs)) {
      ::close(fd_);
      // The file may now end inside a block, so nothing more is appended, and the destructor finds
      // nothing left to close.
      fd_ = -1;
      return false;
    }
    bytes += part;
    length -= part;
  } while (length > 0);
  return true;
}

bool CaptureFile::segment(bool outgoing, const uint8_t* bytes, size_t length, uint64_t unixNs) {
  std::string& p = packet_;
  p.clear();
  put32le(p, 6);  // enhanced packet block
  put32le(p, 0);
  put32le(p, 0);  // interface 0
  put32le(p, static_cast<uint32_t>(unixNs >> 32));
  put32le(p, static_cast<uint32_t>(unixNs));
  const uint32_t packetLength = static_cast<uint32_t>(HEADERS + length);
  put32le(p, packetLength);
  put32le(p, packetLength);
  // An offset, not a pointer, since p may move as it grows.
  const size_t ip = p.size();
  p.push_back(0x45);
  p.push_back(0);
  put16be(p, static_cast<uint16_t>(packetLength));
  put16be(p, 0);
  put16be(p, 0x4000);  // don't fragment
  p.push_back(64);
  p.push_back(6);  // TCP
  put16be(p, 0);
  const uint8_t* from = outgoing ? CLIENT_ADDRESS : SERVER_ADDRESS;
  const uint8_t* to = outgoing ? SERVER_ADDRESS : CLIENT_ADDRESS;
  p.append(reinterpret_cast<const char*>(from), 4);
  p.append(reinterpret_cast<const char*>(to), 4);
  // Needs the addresses in place and the checksum bytes, 10 and 11 of the header, still zero.
  const uint16_t sum = ipChecksum(reinterpret_cast<const uint8_t*>(&p[ip]));
  p[ip + 10] = char(sum >> 8);
  p[ip + 11] = char(sum & 0xFF);
  put16be(p, outgoing ? CLIENT_PORT : SERVER_PORT);
  put16be(p, outgoing ? SERVER_PORT : CLIENT_PORT);
  // A reference, so that the advance below lasts to the next packet. The other side's counter
  // serves as acknowledgement: after a first request of 19 bytes with sequence number 1, the reply
  // acknowledges 20.
  uint32_t& seq = outgoing ? clientSeq_ : serverSeq_;
  put32be(p, seq);
  put32be(p, outgoing ? serverSeq_ : clientSeq_);
  seq += static_cast<uint32_t>(length);
  p.push_back(0x50);  // five words of header
  p.push_back(0x18);  // PSH, ACK
  put16be(p, 0xFFFF);
  put16be(p, 0);  // checksum left out, as offloading capture shows it
  put16be(p, 0);
  p.append(reinterpret_cast<const char*>(bytes), length);
  // The padding belongs to the block and is not counted in packetLength.
  pad4(p);
  put16le(p, 2);  // epb_flags: direction
  put16le(p, 4);
  put32le(p, outgoing ? 2u : 1u);
  put32le(p, 0);  // end of options
  closeBlock(p);
  return writeAll(fd_, p);
}

}  // namespace vireo
