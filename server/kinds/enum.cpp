// Enumeration: an index shown in decimal, optionally with its name; written
// as a name of the table or as a number.
#include <cstdio>
#include <cstring>

#include "server/kinds/kinds.h"

namespace orlop {
namespace {

constexpr uint16_t NAME_LIMIT = 16;
// Sign and ten digits, " (", sixteen name characters, ")" and the zero.
constexpr size_t TEXT_SIZE = 32;

struct EnumBlock {
  NodeHandlers handlers;
  kinds::Accessor<int> get;
  kinds::Accessor<void, uint32_t> set;
  void* context;
  const char* const* names;
  int showNames;
  char text[TEXT_SIZE];
};

int nameCount(const char* const* names) {
  int n = 0;
  while (names != nullptr && names[n] != nullptr) ++n;
  return n;
}

int readEnum(StyxFid* fid, uint16_t count, uint32_t offset) {
  auto* b = static_cast<EnumBlock*>(fid->node->aux);
  const int index = b->get(b->context);
  int printed;
  if (b->showNames != 0 && index >= 0 && index < nameCount(b->names)) {
    printed = std::snprintf(b->text, sizeof b->text, "%d (%.16s)", index, b->names[index]);
  } else {
    printed = std::snprintf(b->text, sizeof b->text, "%d", index);
  }
  return kinds::serveText(fid, b->text, kinds::formattedLength(printed, sizeof b->text), count,
                          offset);
}

int writeEnum(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset) {
  const auto* b = static_cast<const EnumBlock*>(fid->node->aux);
  if (offset != 0 || *count == 0) {
    *count = 0;
    return 0;
  }
  char text[NAME_LIMIT + 1];
  *count = kinds::takeText(text, NAME_LIMIT, data, *count);
  for (int i = 0; b->names != nullptr && b->names[i] != nullptr; ++i) {
    if (std::strncmp(b->names[i], text, NAME_LIMIT) == 0) {
      b->set(b->context, static_cast<uint32_t>(i));
      return 0;
    }
  }
  bool found = false;
  const uint32_t number = kinds::toUnsigned(text, 10, &found);
  if (found) b->set(b->context, number);
  return 0;
}

StyxNode* makeEnumFile(StyxServer* server, StyxNode* parent, const char* name,
                       kinds::Accessor<int> get, kinds::Accessor<void, uint32_t> set,
                       void* context, const char* const* names, int showNames) {
  auto* b = kinds::newBlock<EnumBlock>();
  if (b == nullptr) return nullptr;
  b->handlers.read = get.present() ? readEnum : nullptr;
  b->handlers.write = set.present() ? writeEnum : nullptr;
  b->get = get;
  b->set = set;
  b->context = context;
  b->names = names;
  b->showNames = showNames;
  return kinds::adoptBlock(server, parent, name, &b->handlers, b);
}

}  // namespace

StyxNode* createEnumFile(StyxServer* server, StyxNode* parent, const char* name, EnumGetter get,
                         EnumSetter set, const char* const* names, int showNames) {
  return makeEnumFile(server, parent, name, kinds::plainAccessor(get), kinds::plainAccessor(set),
                      nullptr, names, showNames);
}

StyxNode* createEnumFile(StyxServer* server, StyxNode* parent, const char* name,
                         EnumContextGetter get, EnumContextSetter set, const char* const* names,
                         int showNames, void* context) {
  return makeEnumFile(server, parent, name, kinds::contextAccessor(get),
                      kinds::contextAccessor(set), context, names, showNames);
}

}  // namespace orlop
