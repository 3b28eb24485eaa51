// Shared pieces of the file kinds. Every kind's block begins with its
// handler table, so one allocation is both the node's handlers and its aux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "server/alloc.h"
#include "server/orlop/file_kinds.h"

namespace orlop {
namespace kinds {

// A zero-filled block of type Block, or null.
template <typename Block>
Block* newBlock() {
  void* memory = allocZeroed(sizeof(Block));
  return memory != nullptr ? new (memory) Block{} : nullptr;
}

// A fallible accessor's result as a handler's: 0 when it succeeded, and
// never READ_NO_REPLY, which would leave the request unanswered.
inline int refusalOf(int result) {
  if (result >= 0) return 0;
  return result == READ_NO_REPLY ? -1 : result;
}

// Which form of an accessor a block holds.
enum class Form : uint8_t { Plain, WithContext, Fallible };

// Any accessor's pointer, converted back to its own type to be called. One
// pointer and its form, so a block is no larger for the forms it does not
// use.
using AnyFunction = void (*)();

template <typename Function>
Function as(AnyFunction f) {
  return reinterpret_cast<Function>(f);
}

// A getter in any of its forms: plain, taking the file's context first, or
// taking the context and able to fail. Calling needs one to be present.
template <typename Value>
struct Getter {
  AnyFunction function;
  Form form;

  bool present() const { return function != nullptr; }
  // 0 with *value set, or the refusal a read handler returns.
  int operator()(void* context, Value* value) const {
    if (form == Form::Fallible) {
      return refusalOf(as<int (*)(void*, Value*)>(function)(context, value));
    }
    *value = form == Form::WithContext ? as<Value (*)(void*)>(function)(context)
                                       : as<Value (*)()>(function)();
    return 0;
  }
};

// A setter, or the buffer's getter (which fills in its arguments), in any
// of the same forms.
template <typename... Args>
struct Action {
  AnyFunction function;
  Form form;

  bool present() const { return function != nullptr; }
  // 0, or the refusal a handler returns.
  int operator()(void* context, Args... args) const {
    if (form == Form::Fallible) {
      return refusalOf(as<int (*)(void*, Args...)>(function)(context, args...));
    }
    if (form == Form::WithContext) {
      as<void (*)(void*, Args...)>(function)(context, args...);
    } else {
      as<void (*)(Args...)>(function)(args...);
    }
    return 0;
  }
};

template <typename Value>
Getter<Value> plainAccessor(Value (*f)()) {
  return {reinterpret_cast<AnyFunction>(f), Form::Plain};
}
template <typename... Args>
Action<Args...> plainAccessor(void (*f)(Args...)) {
  return {reinterpret_cast<AnyFunction>(f), Form::Plain};
}
template <typename Value>
Getter<Value> contextAccessor(Value (*f)(void*)) {
  return {reinterpret_cast<AnyFunction>(f), Form::WithContext};
}
template <typename... Args>
Action<Args...> contextAccessor(void (*f)(void*, Args...)) {
  return {reinterpret_cast<AnyFunction>(f), Form::WithContext};
}
template <typename Value>
Getter<Value> fallibleGetter(int (*f)(void*, Value*)) {
  return {reinterpret_cast<AnyFunction>(f), Form::Fallible};
}
template <typename... Args>
Action<Args...> fallibleAction(int (*f)(void*, Args...)) {
  return {reinterpret_cast<AnyFunction>(f), Form::Fallible};
}

// A zero-filled block of a kind whose value is read through get and written
// through set, serving read and write only where that accessor is given; or
// null.
template <typename Block>
Block* newValueBlock(decltype(NodeHandlers::read) read, decltype(NodeHandlers::write) write,
                     decltype(Block::get) get, decltype(Block::set) set, void* context) {
  auto* b = newBlock<Block>();
  if (b == nullptr) return nullptr;
  b->handlers.read = get.present() ? read : nullptr;
  b->handlers.write = set.present() ? write : nullptr;
  b->get = get;
  b->set = set;
  b->context = context;
  return b;
}

// Creates the file node over block (whose first member is its handler
// table, or the given shared table); the node then owns the block. On
// failure the block is released and null returned.
StyxNode* adoptBlock(StyxServer* server, StyxNode* parent, const char* name,
                     const NodeHandlers* handlers, void* block);

// The read window of text at offset, as one Rread.
int serveText(StyxFid* fid, const char* text, uint32_t length, uint16_t count, uint32_t offset);

// Formatted length clamped to what a buffer of capacity bytes holds (0 on a
// formatting error).
uint32_t formattedLength(int printed, size_t capacity);

// Copies at most limit bytes of data into text (which holds limit + 1) and
// zero-terminates them. Returns the number copied.
uint16_t takeText(char* text, uint16_t limit, const uint8_t* data, uint16_t count);

// The checks every text-valued kind makes before parsing a write. True
// when they settle it, with the handler's result in *result: nothing
// offered; only white space (taken whole, changing nothing); anything else
// at an offset other than 0 (refused). False: parse the text at offset 0.
bool settledValueWrite(uint16_t* count, const uint8_t* data, uint32_t offset, int* result);

// A value parsed from the first used bytes of a write of count bytes: takes
// the white space that follows it in the same write too, so that a line end
// is not offered again. Returns the handler's result.
int tookValue(uint16_t* count, const uint8_t* data, uint16_t used);

// True when the write's digits run on past the used bytes, so parsing only
// those would store a number cut short (base 16 counts hexadecimal digits).
bool digitsRunOn(const uint8_t* data, uint16_t count, uint16_t used, unsigned base);

// The result that refuses a text holding no value.
inline int noValue() { return handlerError(ServerError::Invalid); }

bool isSpace(char c);

// Past the leading white space of text.
const char* skipSpace(const char* text);

// The standard conversions on a 32-bit long, without locale or errno:
// leading white space, an optional sign, digits. found tells whether any
// digit was read.
int32_t toSigned(const char* text, bool* found);
// base 10 or 16 (16 also takes a "0x" prefix). A minus sign negates modulo
// 2^32; a magnitude beyond 32 bits gives 0xFFFFFFFF.
uint32_t toUnsigned(const char* text, unsigned base, bool* found);

}  // namespace kinds
}  // namespace orlop
