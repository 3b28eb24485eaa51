// Boolean: the one-character text "0" or "1".
#include "server/kinds/kinds.h"

namespace orlop {
namespace {

struct BoolBlock {
  NodeHandlers handlers;
  BoolGetter get;
  BoolSetter set;
  char text[2];
};

int readBool(StyxFid* fid, uint16_t count, uint32_t offset) {
  auto* b = static_cast<BoolBlock*>(fid->node->aux);
  b->text[0] = b->get() != 0 ? '1' : '0';
  b->text[1] = '\0';
  return kinds::serveText(fid, b->text, 1, count, offset);
}

int writeBool(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset) {
  const auto* b = static_cast<const BoolBlock*>(fid->node->aux);
  int result;
  if (kinds::settledValueWrite(count, data, offset, &result)) return result;
  if (data[0] != '0' && data[0] != '1') return kinds::noValue();
  b->set(data[0] == '1' ? 1 : 0);
  return kinds::tookValue(count, data, 1);
}

uint32_t boolLength(StyxNode*) { return 1; }

}  // namespace

StyxNode* createBoolFile(StyxServer* server, StyxNode* parent, const char* name, BoolGetter get,
                         BoolSetter set) {
  auto* b = kinds::newBlock<BoolBlock>();
  if (b == nullptr) return nullptr;
  b->handlers.read = get != nullptr ? readBool : nullptr;
  b->handlers.write = set != nullptr ? writeBool : nullptr;
  b->handlers.length = boolLength;
  b->get = get;
  b->set = set;
  return kinds::adoptBlock(server, parent, name, &b->handlers, b);
}

}  // namespace orlop
