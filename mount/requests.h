// The Styx requests the client has no call for: creating, removing and
// changing an entry.
#pragma once

#include <cstdint>
#include <string>

#include "client/vireo.h"

namespace wicket_mount {

// Every field of a Twstat left as it is, unless set.
struct Changes {
  bool setMode = false;
  uint32_t mode = 0;
  bool setMtime = false;
  uint32_t mtime = 0;
  bool setLength = false;
  uint64_t length = 0;
  std::string name;  // empty: unchanged
};

void wstat(vireo::Client& client, uint32_t fid, const Changes& changes);
// Creates name in the directory of fid, which is then the new file, open
// in mode.
void create(vireo::Client& client, uint32_t fid, const std::string& name, uint32_t perm,
            uint8_t mode);
// Removes the file of fid; the server clunks the fid whether or not it
// succeeds.
void remove(vireo::Client& client, uint32_t fid);

}  // namespace wicket_mount
