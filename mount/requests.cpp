/*
 * Fills in a Twstat, Tcreate or Tremove by hand and runs it as one transaction on the client's
 * connection. The caller supplies the fid; nothing here draws a number or gives one back.
 */
#include "mount/requests.h"

#include <cstring>

#include "wire/styx.h"

namespace wicket_mount {

void wstat(vireo::Client& client, uint32_t fid, const Changes& changes) {
  styx::DirEntry entry;
  entry.type = 0xFFFF;
  entry.qid.type = 0xFF;
  entry.qid.version = 0xFFFFFFFFu;
  entry.qid.path = ~uint64_t{0};
  // The flag decides, not the value, so a mode of 0 can be set; all bits set leaves the field
  // alone.
  entry.mode = changes.setMode ? changes.mode : 0xFFFFFFFFu;
  entry.atime = 0xFFFFFFFFu;
  entry.mtime = changes.setMtime ? changes.mtime : 0xFFFFFFFFu;
  entry.name = changes.name.c_str();
  entry.uid = entry.gid = entry.muid = "";
  const uint64_t length = changes.setLength ? changes.length : ~uint64_t{0};
  std::string bytes(styx::dirEntrySize(entry), '\0');
  // An entry too big for the 16-bit size cannot pack to its full length, so it is refused before
  // anything is sent.
  if (bytes.empty() ||
      styx::packDirEntry(entry, reinterpret_cast<uint8_t*>(&bytes[0]),
                         static_cast<uint16_t>(bytes.size()), length) != bytes.size()) {
    throw vireo::Error("name too long", -1);
  }
  // The entry's dev is four bytes of which DirEntry holds two: "unchanged"
  // is all four at ~0.
  std::memset(&bytes[4], 0xFF, 4);
  vireo::Transaction t;
  t.message.type = styx::Twstat;
  t.message.fid = fid;
  t.message.nstat = static_cast<uint16_t>(bytes.size());
  // The message points into bytes, which must stay alive until transact returns.
  t.message.stat = reinterpret_cast<const uint8_t*>(bytes.data());
  vireo::transact(*client.connection(), t);
}

void create(vireo::Client& client, uint32_t fid, const std::string& name, uint32_t perm,
            uint8_t mode) {
  vireo::Transaction t;
  t.message.type = styx::Tcreate;
  t.message.fid = fid;
  t.message.name = name.c_str();
  t.message.perm = perm;
  t.message.mode = mode;
  vireo::transact(*client.connection(), t);
}

void remove(vireo::Client& client, uint32_t fid) {
  vireo::Transaction t;
  t.message.type = styx::Tremove;
  t.message.fid = fid;
  vireo::transact(*client.connection(), t);
}

}  // namespace wicket_mount
