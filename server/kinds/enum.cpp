// Enumeration: an index shown in decimal, optionally with its name; written
// as a name of the table or as a number.
#include <cstdio>
#include <cstring>

#include "server/kinds/kinds.h"

namespace orlop {
namespace {

// Bounds both the text taken from a write and the comparison with a name, so of two names alike in
// their first 16 characters only the earlier can be written by name. The "%.16s" in readEnum
// repeats this number and must change with it.
constexpr uint16_t NAME_LIMIT = 16;
// Sign and ten digits, " (", sixteen name characters, ")" and the zero.
constexpr size_t TEXT_SIZE = 32;

// Handlers and state share one block: the node's aux leads back to it, and the handler table
// passed to adoptBlock lies inside it, so the block must last as long as the node.
struct EnumBlock {
  NodeHandlers handlers;
  kinds::Getter<int> get;
  kinds::Action<uint32_t> set;
  void* context;
  // Ends with a null pointer and may itself be null. Only the pointer is kept, so the table must
  // outlive the file.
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
  int index = 0;
  if (const int refused = b->get(b->context, &index)) return refused;
  int printed;
  // With names "off" and "on", index 1 reads as "1 (on)", while 2 or -1 lies outside the table and
  // reads as the bare number.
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
  int result;
  if (kinds::settledValueWrite(count, data, offset, &result)) return result;
  char text[NAME_LIMIT + 1];
  uint16_t used = kinds::takeText(text, NAME_LIMIT, data, *count);
  // A name is matched without the white space that ends it.
  size_t length = used;
  while (length > 0 && kinds::isSpace(text[length - 1])) --length;
  // Only the text shrinks; used still counts the trimmed white space as taken from the write.
  text[length] = '\0';
  // Names go before numbers: an entry spelled "7" at index 2 sets 2, not 7.
  for (int i = 0; b->names != nullptr && b->names[i] != nullptr; ++i) {
    const char* name = b->names[i];
    // The terminating zero is compared too, so a shorter text must match the whole name: "o" does
    // not select "on".
    if (std::strncmp(name, text, NAME_LIMIT) != 0) continue;
    if (const int refused = b->set(b->context, static_cast<uint32_t>(i))) return refused;
    // The rest of a long name in the same write is part of it.
    if (length == NAME_LIMIT) {
      // For a 20-character name, used starts at 16 and reaches 20 if the data goes on matching; it
      // stops at the first byte that differs.
      const size_t full = std::strlen(name);
      while (used < *count && used < full && data[used] == static_cast<uint8_t>(name[used])) ++used;
    }
    return kinds::tookValue(count, data, used);
  }
  bool found = false;
  // The number is not checked against the table, so any range limit is the setter's to enforce.
  const uint32_t number = kinds::toUnsigned(text, 10, &found);
  if (!found) return kinds::noValue();
  if (const int refused = b->set(b->context, number)) return refused;
  return kinds::tookValue(count, data, used);
}

// All three overloads end here with their callbacks adapted to one Getter and Action form, so the
// handlers need not know which was used.
StyxNode* makeEnumFile(StyxServer* server, StyxNode* parent, const char* name,
                       kinds::Getter<int> get, kinds::Action<uint32_t> set,
                       void* context, const char* const* names, int showNames) {
  auto* b = kinds::newValueBlock<EnumBlock>(readEnum, writeEnum, get, set, context);
  if (b == nullptr) return nullptr;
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

StyxNode* createEnumFile(StyxServer* server, StyxNode* parent, const char* name,
                         EnumFallibleGetter get, EnumFallibleSetter set, const char* const* names,
                         int showNames, void* context) {
  return makeEnumFile(server, parent, name, kinds::fallibleGetter(get), kinds::fallibleAction(set),
                      context, names, showNames);
}

}  // namespace orlop
