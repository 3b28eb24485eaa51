// The directory handlers: a directory read returns whole entries, newest
// child first, and continues through the fid's cursor rather than the byte
// offset (which a client can only have from earlier reads of this fid).
#include "server/alloc.h"
#include "server/orlop.h"
#include "server/tree.h"

namespace orlop {

int dirOpen(StyxFid* fid, uint16_t* iounit, uint8_t mode) {
  (void)mode;
  if (iounit != nullptr) *iounit = DIRECTORY_IOUNIT;
  if (fid != nullptr) fid->dirCursor = 0;
  return 0;
}

int dirRead(StyxFid* fid, uint16_t count, uint32_t offset) {
  if (fid == nullptr || fid->node == nullptr) return -1;
  // count already fits the message size, which bounds the buffer too.
  if (count > DIRECTORY_IOUNIT) count = DIRECTORY_IOUNIT;
  auto* buf = static_cast<uint8_t*>(allocZeroed(count));
  if (buf == nullptr) return -1;

  if (offset == 0) fid->dirCursor = 0;
  StyxNode* child = fid->node->firstChild;
  for (int32_t skipped = 0; child != nullptr && skipped < fid->dirCursor; ++skipped) {
    child = child->nextSibling;
  }
  uint16_t used = 0;
  for (; child != nullptr; child = child->nextSibling) {
    const uint16_t size = styx::dirEntrySize(child->entry);
    if (size > count - used) break;
    const uint16_t room = static_cast<uint16_t>(count - used);
    if (styx::packDirEntry(child->entry, buf + used, room, nodeLength(child)) != size) break;
    used = static_cast<uint16_t>(used + size);
    ++fid->dirCursor;
  }
  const int result = replyRead(fid, used, buf);
  releaseMemory(buf);
  return result;
}

}  // namespace orlop
