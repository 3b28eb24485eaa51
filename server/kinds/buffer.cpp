// Data buffer: raw bytes the device hands out and takes in; unlike the
// text-valued kinds it honours read offsets.
#include "server/kinds/kinds.h"

namespace orlop {
namespace {

// get has the Action shape too: its result is a refusal or 0, and the bytes come back through its
// pointer arguments, so the block holds no data.
struct BufferBlock {
  NodeHandlers handlers;
  kinds::Action<uint16_t*, const uint8_t**> get;
  kinds::Action<uint16_t*, const uint8_t*> set;
  void* context;
};

// The getter lowers this to what it holds, so a reader can see all of it.
constexpr uint16_t OFFERED = 0xFFFF;

// The getter runs afresh for each read, so the contents may change between the pieces of a long
// one.
int readBuffer(StyxFid* fid, uint16_t count, uint32_t offset) {
  const auto* b = static_cast<const BufferBlock*>(fid->node->aux);
  uint16_t length = OFFERED;
  const uint8_t* bytes = nullptr;
  if (const int refused = b->get(b->context, &length, &bytes)) return refused;
  // Guards against a getter that sets no pointer: length would still be OFFERED, with nothing
  // behind it.
  if (length == 0 || bytes == nullptr) return replyRead(fid, 0, nullptr);
  const uint16_t n = readWindow(length, offset, count);
  // When n is 0 the offset may lie past the buffer, so no pointer is formed from it.
  return replyRead(fid, n, n > 0 ? bytes + offset : nullptr);
}

// Bytes at a later offset are not taken: the count becomes 0, which handleWrite reports as
// NoSpace. An empty write succeeds without calling set.
int writeBuffer(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset) {
  const auto* b = static_cast<const BufferBlock*>(fid->node->aux);
  if (offset != 0 || *count == 0) {
    *count = 0;
    return 0;
  }
  // set may lower the count: with 300 offered and 256 taken, the Rwrite says 256. A count raised
  // above the offer is brought back to it.
  const uint16_t offered = *count;
  if (const int refused = b->set(b->context, count, data)) return refused;
  if (*count > offered) *count = offered;
  return 0;
}

// decltype ties these parameters to the block's fields, so a change of type there carries over.
StyxNode* makeBufferFile(StyxServer* server, StyxNode* parent, const char* name,
                         decltype(BufferBlock::get) get, decltype(BufferBlock::set) set,
                         void* context) {
  auto* b = kinds::newValueBlock<BufferBlock>(readBuffer, writeBuffer, get, set, context);
  if (b == nullptr) return nullptr;
  return kinds::adoptBlock(server, parent, name, &b->handlers, b);
}

}  // namespace

StyxNode* createBufferFile(StyxServer* server, StyxNode* parent, const char* name,
                           BufferGetter get, BufferSetter set) {
  return makeBufferFile(server, parent, name, kinds::plainAccessor(get),
                        kinds::plainAccessor(set), nullptr);
}

StyxNode* createBufferFile(StyxServer* server, StyxNode* parent, const char* name,
                           BufferContextGetter get, BufferContextSetter set, void* context) {
  return makeBufferFile(server, parent, name, kinds::contextAccessor(get),
                        kinds::contextAccessor(set), context);
}

StyxNode* createBufferFile(StyxServer* server, StyxNode* parent, const char* name,
                           BufferFallibleGetter get, BufferFallibleSetter set, void* context) {
  return makeBufferFile(server, parent, name, kinds::fallibleAction(get),
                        kinds::fallibleAction(set), context);
}

}  // namespace orlop
