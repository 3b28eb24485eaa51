#include <algorithm>
#include <cstring>
#include <vector>

#include "client/vireo.h"

namespace vireo {
namespace {

// Room for the four texts of most entries, each with its terminating zero;
// a larger entry gets an area on the heap.
constexpr size_t TEXTAREA = 1024;

// A name that is not one path element would let a listing name something
// else than the entry it lists. A stat of the root may name it "/".
void checkName(const char* name, bool mayBeRoot) {
  if (mayBeRoot && std::strcmp(name, "/") == 0) return;
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
      std::strchr(name, '/') != nullptr) {
    throw Error(std::string("directory entry with an invalid name: \"") + name + "\"", -1);
  }
}

}  // namespace

Dirent::Dirent(const StyxMessage& rstat) {
  if (rstat.stat == nullptr) throw Error("bad message", -1);
  std::string bytes(reinterpret_cast<const char*>(rstat.stat), rstat.nstat);
  decode(bytes, 0, true);
}

uint16_t Dirent::parse(std::string& bytes) {
  const uint16_t used = parseAt(bytes, 0);
  bytes.erase(0, used);
  return used;
}

uint16_t Dirent::parseAt(const std::string& bytes, size_t offset) {
  return decode(bytes, offset, false);
}

uint16_t Dirent::decode(const std::string& bytes, size_t offset, bool ofStat) {
  if (offset >= bytes.size()) throw Error("bad message", -1);
  // One entry never exceeds 65535 bytes, so a longer listing is decoded
  // through a window from the offset.
  const size_t window = std::min<size_t>(bytes.size() - offset, styx::MAXMESSAGE);
  // The texts lie inside the entry, so they never need more than its
  // bytes plus their four terminating zeros.
  const size_t needed = window + 4;
  char onStack[TEXTAREA];
  std::vector<char> onHeap;
  char* area = onStack;
  if (needed > TEXTAREA) {
    onHeap.resize(needed);
    area = onHeap.data();
  }
  styx::DirEntry entry;
  const uint16_t used = styx::unpackDirEntry(
      reinterpret_cast<const uint8_t*>(bytes.data()) + offset, static_cast<uint16_t>(window),
      entry, area, static_cast<uint16_t>(std::min<size_t>(needed, 0xFFFF)));
  if (used == 0) throw Error("bad message", -1);
  checkName(entry.name, ofStat);
  name_ = entry.name;
  mode_ = entry.mode;
  size_ = entry.length;
  uid_ = entry.uid;
  gid_ = entry.gid;
  muid_ = entry.muid;
  atime_ = entry.atime;
  mtime_ = entry.mtime;
  qid_ = entry.qid;
  type_ = entry.type;
  dev_ = entry.dev;
  return used;
}

}  // namespace vireo
