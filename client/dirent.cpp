#include <algorithm>

#include "client/vireo.h"

namespace vireo {
namespace {

// Room for an entry's four texts, each with its terminating zero.
constexpr uint16_t TEXTAREA = 512;

}  // namespace

Dirent::Dirent(const StyxMessage& rstat) {
  if (rstat.stat == nullptr) throw Error("bad message", -1);
  std::string bytes(reinterpret_cast<const char*>(rstat.stat), rstat.nstat);
  parse(bytes);
}

uint16_t Dirent::parse(std::string& bytes) {
  const uint16_t used = parseAt(bytes, 0);
  bytes.erase(0, used);
  return used;
}

uint16_t Dirent::parseAt(const std::string& bytes, size_t offset) {
  if (offset >= bytes.size()) throw Error("bad message", -1);
  // One entry never exceeds 65535 bytes, so a longer listing is decoded
  // through a window from the offset.
  const size_t window = std::min<size_t>(bytes.size() - offset, styx::MAXMESSAGE);
  char area[TEXTAREA];
  styx::DirEntry entry;
  const uint16_t used =
      styx::unpackDirEntry(reinterpret_cast<const uint8_t*>(bytes.data()) + offset,
                           static_cast<uint16_t>(window), entry, area, TEXTAREA);
  if (used == 0) throw Error("bad message", -1);
  name_ = entry.name;
  mode_ = entry.mode;
  size_ = entry.length;
  return used;
}

}  // namespace vireo
