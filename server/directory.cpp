// The directory handlers: a directory read returns whole entries, newest
// child first, from the entry that begins at the read's byte offset. The
// fid remembers where its last read ended, so reading on costs no recount.
#include "server/alloc.h"
#include "server/orlop.h"
#include "server/tree.h"

namespace orlop {
namespace {

// The child whose entry begins at offset, with its index, or null past the
// last one (offset then being the listing's end). False when offset falls
// inside an entry or beyond the end.
bool entryAt(const StyxFid* fid, uint32_t offset, StyxNode** child, int32_t* index) {
  StyxNode* c = fid->node->firstChild;
  int32_t i = 0;
  uint32_t at = 0;
  if (offset != 0 && offset == fid->dirOffset) {
    for (; c != nullptr && i < fid->dirCursor; ++i) c = c->nextSibling;
    at = offset;
  }
  for (; c != nullptr && at < offset; ++i, c = c->nextSibling) at += styx::dirEntrySize(c->entry);
  *child = c;
  *index = i;
  return at == offset;
}

}  // namespace

int dirOpen(StyxFid* fid, uint16_t* iounit, uint8_t mode) {
  (void)mode;
  if (iounit != nullptr) *iounit = DIRECTORY_IOUNIT;
  if (fid != nullptr) {
    fid->dirCursor = 0;
    fid->dirOffset = 0;
  }
  return 0;
}

int dirRead(StyxFid* fid, uint16_t count, uint32_t offset) {
  if (fid == nullptr || fid->node == nullptr) return -1;
  // count already fits the message size, which bounds the buffer too.
  if (count > DIRECTORY_IOUNIT) count = DIRECTORY_IOUNIT;
  StyxNode* child;
  int32_t index;
  if (!entryAt(fid, offset, &child, &index)) return handlerError(ServerError::Invalid);
  // An empty answer would end the listing; one too small for the next
  // entry is refused instead.
  if (child != nullptr && styx::dirEntrySize(child->entry) > count) {
    return handlerError(ServerError::Invalid);
  }
  auto* buf = static_cast<uint8_t*>(allocZeroed(count));
  if (buf == nullptr) return -1;
  uint16_t used = 0;
  for (; child != nullptr; child = child->nextSibling) {
    const uint16_t size = styx::dirEntrySize(child->entry);
    if (size > count - used) break;
    const uint16_t room = static_cast<uint16_t>(count - used);
    if (styx::packDirEntry(child->entry, buf + used, room, nodeLength(child)) != size) break;
    used = static_cast<uint16_t>(used + size);
    ++index;
  }
  fid->dirCursor = index;
  fid->dirOffset = offset + used;
  const int result = replyRead(fid, used, buf);
  releaseMemory(buf);
  return result;
}

}  // namespace orlop
