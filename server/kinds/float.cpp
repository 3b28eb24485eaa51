// Floating point: a 32-bit value shown through the device's format.
#include "server/kinds/float_text.h"
#include "server/kinds/kinds.h"

namespace orlop {
namespace {

constexpr uint16_t WRITE_LIMIT = 16;
// "%f" of the largest float is 46 characters; room for a prefix besides.
constexpr size_t TEXT_SIZE = 128;

struct FloatBlock {
  NodeHandlers handlers;
  kinds::Getter<float> get;
  kinds::Action<float> set;
  void* context;
  const char* format;
  char text[TEXT_SIZE];
};

int readFloat(StyxFid* fid, uint16_t count, uint32_t offset) {
  auto* b = static_cast<FloatBlock*>(fid->node->aux);
  float value = 0;
  if (const int refused = b->get(b->context, &value)) return refused;
  const int printed = kinds::formatFloat(b->text, sizeof b->text, b->format, value);
  return kinds::serveText(fid, b->text, kinds::formattedLength(printed, sizeof b->text), count,
                          offset);
}

int writeFloat(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset) {
  const auto* b = static_cast<const FloatBlock*>(fid->node->aux);
  int result;
  if (kinds::settledValueWrite(count, data, offset, &result)) return result;
  char text[WRITE_LIMIT + 1];
  const uint16_t used = kinds::takeText(text, WRITE_LIMIT, data, *count);
  const char* start = kinds::skipSpace(text);
  float value = 0.0f;
  // Rounded straight to float, so a value beyond its range becomes an
  // infinity rather than an undefined narrowing.
  const char* end = *start != '\0' ? kinds::parseFloat(start, &value) : start;
  if (end == start) return kinds::noValue();
  // A number running on past the limit would be stored cut short.
  if (end == text + used && used < *count && !kinds::isSpace(static_cast<char>(data[used]))) {
    return kinds::noValue();
  }
  if (const int refused = b->set(b->context, value)) return refused;
  return kinds::tookValue(count, data, used);
}

StyxNode* makeFloatFile(StyxServer* server, StyxNode* parent, const char* name,
                        kinds::Getter<float> get, kinds::Action<float> set,
                        void* context, const char* format) {
  // Without a format there is nothing to show; the value stays writable.
  if (format == nullptr) get = {};
  else if (!isFloatFormat(format)) return nullptr;
  auto* b = kinds::newValueBlock<FloatBlock>(readFloat, writeFloat, get, set, context);
  if (b == nullptr) return nullptr;
  b->format = format;
  return kinds::adoptBlock(server, parent, name, &b->handlers, b);
}

}  // namespace

StyxNode* createFloatFile(StyxServer* server, StyxNode* parent, const char* name, FloatGetter get,
                          FloatSetter set, const char* format) {
  return makeFloatFile(server, parent, name, kinds::plainAccessor(get), kinds::plainAccessor(set),
                       nullptr, format);
}

StyxNode* createFloatFile(StyxServer* server, StyxNode* parent, const char* name,
                          FloatContextGetter get, FloatContextSetter set, const char* format,
                          void* context) {
  return makeFloatFile(server, parent, name, kinds::contextAccessor(get),
                       kinds::contextAccessor(set), context, format);
}

StyxNode* createFloatFile(StyxServer* server, StyxNode* parent, const char* name,
                          FloatFallibleGetter get, FloatFallibleSetter set, const char* format,
                          void* context) {
  return makeFloatFile(server, parent, name, kinds::fallibleGetter(get), kinds::fallibleAction(set),
                       context, format);
}

}  // namespace orlop
