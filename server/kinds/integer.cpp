// 32-bit integers as text: signed decimal, unsigned decimal or "0x" and
// upper-case hexadecimal.
#include <cstdio>

#include "server/kinds/kinds.h"

namespace orlop {
namespace {

constexpr uint32_t FLAG_SIGNED = 1;
// The unsigned block keeps its digit count in bits 1 to 4 of flags: 8 is stored as 16, and
// readUnsigned shifts it back down.
constexpr unsigned DIGITS_SHIFT = 1;
constexpr uint32_t DIGITS_MASK = 0xF;
constexpr unsigned MOST_DIGITS = 8;
// "-2147483648" and "4294967295" (or "0xFFFFFFFF") each have room; digits
// running on past the limit refuse the write rather than store a cut number.
constexpr uint16_t SIGNED_WRITE_LIMIT = 11;
constexpr uint16_t UNSIGNED_WRITE_LIMIT = 10;
// The longest text is "-2147483648", 11 characters, plus the NUL; "0xFFFFFFFF" and "4294967295"
// need only 11 bytes with theirs.
constexpr size_t TEXT_SIZE = 12;

// The node's aux points at the whole block, which is how the handlers get back to the accessors
// and context. handlers stays the first member, as adoptBlock expects of a block that carries its
// own table.
struct SignedBlock {
  NodeHandlers handlers;
  uint32_t flags;
  kinds::Getter<int32_t> get;
  kinds::Action<int32_t> set;
  void* context;
  char text[TEXT_SIZE];
};

struct UnsignedBlock {
  NodeHandlers handlers;
  uint32_t flags;
  kinds::Getter<uint32_t> get;
  kinds::Action<uint32_t> set;
  void* context;
  char text[TEXT_SIZE];
};

// The getter runs on each read, whatever the offset. The whole number is formatted first and
// serveText then picks the part at offset, so a getter with side effects repeats them for each
// piece a client reads.
int readSigned(StyxFid* fid, uint16_t count, uint32_t offset) {
  auto* b = static_cast<SignedBlock*>(fid->node->aux);
  int32_t value = 0;
  if (const int refused = b->get(b->context, &value)) return refused;
  // int32_t is int on some platforms and long on others; the cast makes the argument match %ld on
  // both.
  const int printed = std::snprintf(b->text, sizeof b->text, "%ld", static_cast<long>(value));
  return kinds::serveText(fid, b->text, kinds::formattedLength(printed, sizeof b->text), count,
                          offset);
}

int writeSigned(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset) {
  const auto* b = static_cast<const SignedBlock*>(fid->node->aux);
  int result;
  if (kinds::settledValueWrite(count, data, offset, &result)) return result;
  char text[SIGNED_WRITE_LIMIT + 1];
  const uint16_t used = kinds::takeText(text, SIGNED_WRITE_LIMIT, data, *count);
  // This must come before the value is used: of "123456789012" takeText keeps 11 digits, and the
  // twelfth left in data is what shows that the number was cut.
  if (kinds::digitsRunOn(data, *count, used, 10)) return kinds::noValue();
  bool found = false;
  const int32_t value = kinds::toSigned(text, &found);
  if (!found) return kinds::noValue();
  // The setter runs only once the text has passed each check, so a refused text leaves the
  // device's value alone. A refusal by the setter itself becomes the handler's result.
  if (const int refused = b->set(b->context, value)) return refused;
  return kinds::tookValue(count, data, used);
}

int readUnsigned(StyxFid* fid, uint16_t count, uint32_t offset) {
  auto* b = static_cast<UnsignedBlock*>(fid->node->aux);
  uint32_t value = 0;
  if (const int refused = b->get(b->context, &value)) return refused;
  // Any nonzero digit count selects hexadecimal. The count does not pad: 255 reads as "0xFF"
  // whether digits is 2 or 8.
  const bool hex = ((b->flags >> DIGITS_SHIFT) & DIGITS_MASK) != 0;
  const int printed = std::snprintf(b->text, sizeof b->text, hex ? "0x%lX" : "%lu",
                                    static_cast<unsigned long>(value));
  return kinds::serveText(fid, b->text, kinds::formattedLength(printed, sizeof b->text), count,
                          offset);
}

int writeUnsigned(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset) {
  const auto* b = static_cast<const UnsignedBlock*>(fid->node->aux);
  int result;
  if (kinds::settledValueWrite(count, data, offset, &result)) return result;
  char text[UNSIGNED_WRITE_LIMIT + 1];
  // Ten bytes hold "0xFFFFFFFF" with its prefix, so the one limit serves both bases.
  const uint16_t used = kinds::takeText(text, UNSIGNED_WRITE_LIMIT, data, *count);
  bool found = false;
  // Only a lower-case x marks hexadecimal; "0X1F" reads as decimal 0.
  const bool hex = text[0] == '0' && text[1] == 'x';
  // The prefix is skipped here, so "0x1F" parses "1F" to 31, and a bare "0x" leaves no digit to
  // find and is refused.
  const uint32_t value =
      hex ? kinds::toUnsigned(text + 2, 16, &found) : kinds::toUnsigned(text, 10, &found);
  // The run-on check waits until the base is known: in "0xFFFFFFFFF" the ninth F lies past the ten
  // bytes used and counts as a digit only in base 16.
  if (!found || kinds::digitsRunOn(data, *count, used, hex ? 16 : 10)) return kinds::noValue();
  if (const int refused = b->set(b->context, value)) return refused;
  return kinds::tookValue(count, data, used);
}

StyxNode* makeSignedFile(StyxServer* server, StyxNode* parent, const char* name,
                         kinds::Getter<int32_t> get, kinds::Action<int32_t> set,
                         void* context) {
  // newValueBlock installs a handler only where its accessor is present. A null set therefore
  // leaves handlers.write null, and the node gets mode 0444 and refuses opens for writing.
  auto* b = kinds::newValueBlock<SignedBlock>(readSigned, writeSigned, get, set, context);
  if (b == nullptr) return nullptr;
  b->flags = FLAG_SIGNED;
  // adoptBlock releases b when it fails, so it must not be released again here.
  return kinds::adoptBlock(server, parent, name, &b->handlers, b);
}

StyxNode* makeUnsignedFile(StyxServer* server, StyxNode* parent, const char* name,
                           kinds::Getter<uint32_t> get, kinds::Action<uint32_t> set,
                           void* context, unsigned digits) {
  auto* b = kinds::newValueBlock<UnsignedBlock>(readUnsigned, writeUnsigned, get, set, context);
  if (b == nullptr) return nullptr;
  // The clamp keeps the count inside its four bits: 16 would be masked to 0 by readUnsigned and
  // turn a hexadecimal file into a decimal one.
  const unsigned kept = digits > MOST_DIGITS ? MOST_DIGITS : digits;
  b->flags = static_cast<uint32_t>(kept) << DIGITS_SHIFT;
  return kinds::adoptBlock(server, parent, name, &b->handlers, b);
}

}  // namespace

StyxNode* createSignedFile(StyxServer* server, StyxNode* parent, const char* name,
                           SignedGetter get, SignedSetter set) {
  // The plain form is called without a context, so the null passed here never reaches the
  // accessors.
  return makeSignedFile(server, parent, name, kinds::plainAccessor(get),
                        kinds::plainAccessor(set), nullptr);
}

StyxNode* createSignedFile(StyxServer* server, StyxNode* parent, const char* name,
                           SignedContextGetter get, SignedContextSetter set, void* context) {
  return makeSignedFile(server, parent, name, kinds::contextAccessor(get),
                        kinds::contextAccessor(set), context);
}

// Accessors of this form can fail: a negative result refuses the request through refusalOf, while
// zero or more counts as success.
StyxNode* createSignedFile(StyxServer* server, StyxNode* parent, const char* name,
                           SignedFallibleGetter get, SignedFallibleSetter set, void* context) {
  return makeSignedFile(server, parent, name, kinds::fallibleGetter(get),
                        kinds::fallibleAction(set), context);
}

StyxNode* createUnsignedFile(StyxServer* server, StyxNode* parent, const char* name,
                             UnsignedGetter get, UnsignedSetter set, unsigned digits) {
  return makeUnsignedFile(server, parent, name, kinds::plainAccessor(get),
                          kinds::plainAccessor(set), nullptr, digits);
}

StyxNode* createUnsignedFile(StyxServer* server, StyxNode* parent, const char* name,
                             UnsignedContextGetter get, UnsignedContextSetter set,
                             unsigned digits, void* context) {
  // makeUnsignedFile takes context before digits, the reverse of this function's own order.
  return makeUnsignedFile(server, parent, name, kinds::contextAccessor(get),
                          kinds::contextAccessor(set), context, digits);
}

StyxNode* createUnsignedFile(StyxServer* server, StyxNode* parent, const char* name,
                             UnsignedFallibleGetter get, UnsignedFallibleSetter set,
                             unsigned digits, void* context) {
  return makeUnsignedFile(server, parent, name, kinds::fallibleGetter(get),
                          kinds::fallibleAction(set), context, digits);
}

}  // namespace orlop
