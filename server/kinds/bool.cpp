// Boolean: the one-character text "0" or "1".
#include "server/kinds/kinds.h"

namespace orlop {
namespace {

// One block per file, kept in the node's aux, where the handlers find it again. text is the buffer
// the digit is served from.
struct BoolBlock {
  NodeHandlers handlers;
  kinds::Getter<int> get;
  kinds::Action<int> set;
  void* context;
  char text[2];
};

// Asks the getter on each read whatever the offset, so a refusal also reaches a read past the
// digit. Any value but 0 reads as 1.
int readBool(StyxFid* fid, uint16_t count, uint32_t offset) {
  auto* b = static_cast<BoolBlock*>(fid->node->aux);
  int value = 0;
  if (const int refused = b->get(b->context, &value)) return refused;
  b->text[0] = value != 0 ? '1' : '0';
  b->text[1] = '\0';
  return kinds::serveText(fid, b->text, 1, count, offset);
}

// The first byte decides: "1\n" sets 1 and takes both bytes, while "10" sets 1 and takes one. A
// space before the digit is refused. set runs before the count is settled, so its refusal becomes
// the result of the write.
int writeBool(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset) {
  const auto* b = static_cast<const BoolBlock*>(fid->node->aux);
  int result;
  if (kinds::settledValueWrite(count, data, offset, &result)) return result;
  if (data[0] != '0' && data[0] != '1') return kinds::noValue();
  if (const int refused = b->set(b->context, data[0] == '1' ? 1 : 0)) return refused;
  return kinds::tookValue(count, data, 1);
}

// Either value is one digit, so the length is known without calling the getter.
uint32_t boolLength(StyxNode*) { return 1; }

StyxNode* makeBoolFile(StyxServer* server, StyxNode* parent, const char* name,
                       kinds::Getter<int> get, kinds::Action<int> set, void* context) {
  auto* b = kinds::newValueBlock<BoolBlock>(readBool, writeBool, get, set, context);
  if (b == nullptr) return nullptr;
  b->handlers.length = boolLength;
  return kinds::adoptBlock(server, parent, name, &b->handlers, b);
}

}  // namespace

// The overloads differ in the form of the device's functions; each wraps them to one shape, so a
// single pair of handlers serves them all.
StyxNode* createBoolFile(StyxServer* server, StyxNode* parent, const char* name, BoolGetter get,
                         BoolSetter set) {
  return makeBoolFile(server, parent, name, kinds::plainAccessor(get), kinds::plainAccessor(set),
                      nullptr);
}

StyxNode* createBoolFile(StyxServer* server, StyxNode* parent, const char* name,
                         BoolContextGetter get, BoolContextSetter set, void* context) {
  return makeBoolFile(server, parent, name, kinds::contextAccessor(get),
                      kinds::contextAccessor(set), context);
}

StyxNode* createBoolFile(StyxServer* server, StyxNode* parent, const char* name,
                         BoolFallibleGetter get, BoolFallibleSetter set, void* context) {
  return makeBoolFile(server, parent, name, kinds::fallibleGetter(get), kinds::fallibleAction(set),
                      context);
}

}  // namespace orlop
