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
  decode(rstat.stat, rstat.nstat, true);
}

uint16_t Dirent::parse(std::string& bytes) {
  const uint16_t used = parseAt(bytes, 0);
  bytes.erase(0, used);
  return used;
}

uint16_t Dirent::parseAt(const std::string& bytes, size_t offset) {
  if (offset >= bytes.size()) throw Error("bad message", -1);
  return decode(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, bytes.size() - offset,
                false);
}

uint16_t Dirent::decode(const uint8_t* bytes, size_t length, bool ofStat) {
  // One entry never exceeds 65535 bytes, so a longer listing is decoded
  // through a window.
  const auto window = static_cast<uint16_t>(std::min<size_t>(length, styx::MAXMESSAGE));
  char onStack[TEXTAREA];
  styx::DirEntry entry;
  uint16_t used = styx::unpackDirEntry(bytes, window, entry, onStack, TEXTAREA);
  if (used != 0) {
    take(entry, ofStat);
    return used;
  }
  // The texts lie inside the window, so they never need more than its
  // bytes plus their four terminating zeros.
  if (window + 4u <= TEXTAREA) throw Error("bad message", -1);
  std::vector<char> onHeap(std::min<size_t>(window + 4u, 0xFFFF));
  used = styx::unpackDirEntry(bytes, window, entry, onHeap.data(),
                              static_cast<uint16_t>(onHeap.size()));
  if (used == 0) throw Error("bad message", -1);
  take(entry, ofStat);
  return used;
}

void Dirent::take(const styx::DirEntry& entry, bool ofStat) {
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
}

}  // namespace vireo
