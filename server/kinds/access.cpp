// Run-time switching of a file's read and write permission. A permission
// can only be on where the node has the handler to back it.
#include "server/orlop/file_kinds.h"
#include "server/tree.h"

namespace orlop {
namespace {

constexpr uint32_t READ_BITS = 0444;
constexpr uint32_t WRITE_BITS = 0222;

void switchBits(StyxNode* node, uint32_t bits, int on, bool backed) {
  if (on < 0) return;
  if (on != 0 && backed) {
    node->entry.mode |= bits;
  } else {
    node->entry.mode &= ~bits;
  }
}

}  // namespace

void setNodeAccess(StyxNode* node, int read, int write) {
  if (node == nullptr || isDirectoryNode(node)) return;
  switchBits(node, READ_BITS, read, node->handlers.read != nullptr);
  switchBits(node, WRITE_BITS, write, node->handlers.write != nullptr);
}

int nodeReadable(const StyxNode* node) {
  return node != nullptr && (node->entry.mode & 4) != 0 && node->handlers.read != nullptr ? 1 : 0;
}

int nodeWritable(const StyxNode* node) {
  return node != nullptr && (node->entry.mode & 2) != 0 && node->handlers.write != nullptr ? 1 : 0;
}

}  // namespace orlop
