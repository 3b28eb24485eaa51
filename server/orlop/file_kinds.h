// orlop's ready-made file kinds: text, boolean, buffer, integer, enumeration
// and floating-point files over a device's getters and setters, and the
// permission switches every file has.
#pragma once

#include <cstdint>

#include "server/orlop/core.h"

namespace orlop {

// Bytes to send for a read of count at offset over length stored bytes.
uint16_t readWindow(uint32_t length, uint32_t offset, uint16_t count);

// read/write: below 0 leaves the permission, 0 switches it off, else on
// (only where the node has the matching handler).
void setNodeAccess(StyxNode* node, int read, int write);
int nodeReadable(const StyxNode* node);
int nodeWritable(const StyxNode* node);

using BoolGetter = int (*)();
using BoolSetter = void (*)(int value);
using BufferGetter = void (*)(uint16_t* length, const uint8_t** bytes);
using BufferSetter = void (*)(uint16_t* length, const uint8_t* bytes);
using SignedGetter = int32_t (*)();
using SignedSetter = void (*)(int32_t value);
using UnsignedGetter = uint32_t (*)();
using UnsignedSetter = void (*)(uint32_t value);
using EnumGetter = int (*)();
using EnumSetter = void (*)(uint32_t index);
using FloatGetter = float (*)();
using FloatSetter = void (*)(float value);

// The same getters and setters with the context the file was made with as
// their first argument, for devices whose values are not plain globals (one
// state per device, a binding's objects).
using BoolContextGetter = int (*)(void* context);
using BoolContextSetter = void (*)(void* context, int value);
using BufferContextGetter = void (*)(void* context, uint16_t* length, const uint8_t** bytes);
using BufferContextSetter = void (*)(void* context, uint16_t* length, const uint8_t* bytes);
using SignedContextGetter = int32_t (*)(void* context);
using SignedContextSetter = void (*)(void* context, int32_t value);
using UnsignedContextGetter = uint32_t (*)(void* context);
using UnsignedContextSetter = void (*)(void* context, uint32_t value);
using EnumContextGetter = int (*)(void* context);
using EnumContextSetter = void (*)(void* context, uint32_t index);
using FloatContextGetter = float (*)(void* context);
using FloatContextSetter = void (*)(void* context, float value);

// Context getters and setters that can fail, for values that live where a
// fetch or a store may not succeed (a bus, another process, a binding's
// callbacks). 0 or more: done (a getter has set *value). Negative refuses
// the read or write as a handler's result does: handlerError(key) answers
// with that key's text, any other (after refuseRequest, with its text)
// "i/o error". A buffer setter that takes no bytes without failing leaves
// *length 0.
using BoolFallibleGetter = int (*)(void* context, int* value);
using BoolFallibleSetter = int (*)(void* context, int value);
using BufferFallibleGetter = int (*)(void* context, uint16_t* length, const uint8_t** bytes);
using BufferFallibleSetter = int (*)(void* context, uint16_t* length, const uint8_t* bytes);
using SignedFallibleGetter = int (*)(void* context, int32_t* value);
using SignedFallibleSetter = int (*)(void* context, int32_t value);
using UnsignedFallibleGetter = int (*)(void* context, uint32_t* value);
using UnsignedFallibleSetter = int (*)(void* context, uint32_t value);
using EnumFallibleGetter = int (*)(void* context, int* value);
using EnumFallibleSetter = int (*)(void* context, uint32_t index);
using FloatFallibleGetter = int (*)(void* context, float* value);
using FloatFallibleSetter = int (*)(void* context, float value);

// parent null means the root. Getter or setter may be null (write-only or
// read-only file). On failure nothing is left allocated. Each kind also
// comes with a context, given last and held by pointer for the node's life,
// and with fallible accessors and a context.
StyxNode* createTextFile(StyxServer* server, StyxNode* parent, const char* name, const char* text);
StyxNode* createBoolFile(StyxServer* server, StyxNode* parent, const char* name, BoolGetter get,
                         BoolSetter set);
StyxNode* createBoolFile(StyxServer* server, StyxNode* parent, const char* name,
                         BoolContextGetter get, BoolContextSetter set, void* context);
StyxNode* createBoolFile(StyxServer* server, StyxNode* parent, const char* name,
                         BoolFallibleGetter get, BoolFallibleSetter set, void* context);
StyxNode* createBufferFile(StyxServer* server, StyxNode* parent, const char* name,
                           BufferGetter get, BufferSetter set);
StyxNode* createBufferFile(StyxServer* server, StyxNode* parent, const char* name,
                           BufferContextGetter get, BufferContextSetter set, void* context);
StyxNode* createBufferFile(StyxServer* server, StyxNode* parent, const char* name,
                           BufferFallibleGetter get, BufferFallibleSetter set, void* context);
StyxNode* createSignedFile(StyxServer* server, StyxNode* parent, const char* name,
                           SignedGetter get, SignedSetter set);
StyxNode* createSignedFile(StyxServer* server, StyxNode* parent, const char* name,
                           SignedContextGetter get, SignedContextSetter set, void* context);
StyxNode* createSignedFile(StyxServer* server, StyxNode* parent, const char* name,
                           SignedFallibleGetter get, SignedFallibleSetter set, void* context);
// digits 0: decimal; otherwise "0x" and upper-case hexadecimal (9+ kept as 8).
StyxNode* createUnsignedFile(StyxServer* server, StyxNode* parent, const char* name,
                             UnsignedGetter get, UnsignedSetter set, unsigned digits);
StyxNode* createUnsignedFile(StyxServer* server, StyxNode* parent, const char* name,
                             UnsignedContextGetter get, UnsignedContextSetter set,
                             unsigned digits, void* context);
StyxNode* createUnsignedFile(StyxServer* server, StyxNode* parent, const char* name,
                             UnsignedFallibleGetter get, UnsignedFallibleSetter set,
                             unsigned digits, void* context);
// names: null-terminated table of names.
StyxNode* createEnumFile(StyxServer* server, StyxNode* parent, const char* name, EnumGetter get,
                         EnumSetter set, const char* const* names, int showNames);
StyxNode* createEnumFile(StyxServer* server, StyxNode* parent, const char* name,
                         EnumContextGetter get, EnumContextSetter set, const char* const* names,
                         int showNames, void* context);
StyxNode* createEnumFile(StyxServer* server, StyxNode* parent, const char* name,
                         EnumFallibleGetter get, EnumFallibleSetter set, const char* const* names,
                         int showNames, void* context);
// format: literal text and "%%" around exactly one floating-point conversion
// (flags, width and precision up to 127, an optional 'l', one of fFeEgGaA),
// which isFloatFormat checks; the constructors refuse any other format.
bool isFloatFormat(const char* format);
StyxNode* createFloatFile(StyxServer* server, StyxNode* parent, const char* name, FloatGetter get,
                          FloatSetter set, const char* format);
StyxNode* createFloatFile(StyxServer* server, StyxNode* parent, const char* name,
                          FloatContextGetter get, FloatContextSetter set, const char* format,
                          void* context);
StyxNode* createFloatFile(StyxServer* server, StyxNode* parent, const char* name,
                          FloatFallibleGetter get, FloatFallibleSetter set, const char* format,
                          void* context);

// Events: a read-only file whose every open fid gets each event posted
// after its open. A read returns the whole events queued for the fid, as
// many as fit its count (one longer than the count is cut to it), or is held
// until the next post. Events are kept once for all readers, the last depth
// of them, each at most eventSize bytes; a fid that falls further behind
// first reads the line "lost N events\n". Offsets are ignored.
StyxNode* createEventsFile(StyxServer* server, StyxNode* parent, const char* name,
                           uint16_t depth, uint16_t eventSize);
// Queues one event and answers the reads waiting for it. From the thread
// that serves the tree, as any request is. -1 for a node that is not an
// events file, an empty event or one longer than its eventSize (nothing is queued).
int postEvent(StyxNode* events, const uint8_t* data, uint16_t length);
// For a device that kept only the newest of a burst: counts skipped events
// as posted and lost to every reader, then queues the count events given
// (data[i] of lengths[i] bytes; at least depth of them when skipped is not
// 0, so that no skipped slot is read), and only then answers waiting reads.
// -1 as postEvent, with nothing queued.
int postEvents(StyxNode* events, uint32_t skipped, const uint8_t* const* data,
               const uint16_t* lengths, uint32_t count);
// Events posted to the file so far (wrapping at 2^32).
uint32_t eventsPosted(const StyxNode* events);

}  // namespace orlop
