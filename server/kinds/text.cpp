// Fixed text: a read-only file over a text the device keeps (not copied).
#include <cstring>

#include "server/kinds/kinds.h"

namespace orlop {
namespace {

// Unlike the integer blocks this one carries no handler table, since each text node is made from
// the shared textHandlers.
struct TextBlock {
  const char* text;
  int length;
};

int readText(StyxFid* fid, uint16_t count, uint32_t offset) {
  const auto* b = static_cast<const TextBlock*>(fid->node->aux);
  return kinds::serveText(fid, b->text, static_cast<uint32_t>(b->length), count, offset);
}

uint32_t textLength(StyxNode* node) {
  return static_cast<uint32_t>(static_cast<const TextBlock*>(node->aux)->length);
}

// With no write handler the node's mode comes out as 0444. textLength lets directory entries show
// the real size instead of 0.
const NodeHandlers textHandlers = {readText, nullptr, nullptr, nullptr, textLength, nullptr};

}  // namespace

StyxNode* createTextFile(StyxServer* server, StyxNode* parent, const char* name, const char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  const size_t length = std::strlen(text);
  // length is stored as an int, so a longer text is refused before the cast could change its
  // value.
  if (length > 0x7FFFFFFF) return nullptr;
  auto* b = kinds::newBlock<TextBlock>();
  if (b == nullptr) return nullptr;
  b->text = text;
  b->length = static_cast<int>(length);
  return kinds::adoptBlock(server, parent, name, &textHandlers, b);
}

}  // namespace orlop
