// The directory handlers: a directory read returns whole entries, newest
// child first, from the entry that begins at the read's byte offset. The
// fid keeps the child its last read stopped at, so reading on costs only
// what the read returns.
#include "server/alloc.h"
#include "server/orlop.h"
#include "server/tree.h"

namespace orlop {
namespace {

// The child whose entry begins at offset, or null past the last one (offset
// then being the listing's end). False when offset falls inside an entry or
// beyond the end. Only a seek counts entries from the newest child.
bool entryAt(const StyxFid* fid, uint32_t offset, StyxNode** child) {
  if (offset != 0 && offset == fid->dirOffset) {
    *child = fid->dirNext;
    return true;
  }
  StyxNode* c = fid->node->firstChild;
  uint32_t at = 0;
  for (; c != nullptr && at < offset; c = c->nextSibling) at += styx::dirEntrySize(c->entry);
  *child = c;
  return at == offset;
}

}  // namespace

int dirOpen(StyxFid* fid, uint16_t* iounit, uint8_t mode) {
  (void)mode;
  if (iounit != nullptr) *iounit = DIRECTORY_IOUNIT;
  if (fid != nullptr) {
    fid->dirNext = nullptr;
    fid->dirOffset = 0;
  }
  return 0;
}

int dirRead(StyxFid* fid, uint16_t count, uint32_t offset) {
  if (fid == nullptr || fid->node == nullptr) return -1;
  // count already fits the message size, which bounds the buffer too.
  if (count > DIRECTORY_IOUNIT) count = DIRECTORY_IOUNIT;
  StyxNode* child;
  if (!entryAt(fid, offset, &child)) return handlerError(ServerError::Invalid);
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
  }
  fid->dirNext = child;
  fid->dirOffset = offset + used;
  const int result = replyRead(fid, used, buf);
  releaseMemory(buf);
  return result;
}

}  // namespace orlop
