// orlop: the embedded Styx server. A carrier hands it one complete request
// at a time through serverInput; the server applies it to a tree of
// handler-backed nodes and hands the packed reply to the ReplySink before
// serverInput returns. No threads, no I/O, no exceptions; failures are null
// pointers, negative ints or Rerror replies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/styx.h"

namespace orlop {

using styx::DirEntry;
using styx::Qid;
using styx::StyxMessage;

struct StyxServer;
struct StyxFid;
struct StyxNode;

// What a refused request is answered with. Every server carries a table of
// texts, one per key: the library's own lower-case texts by default, or the
// C library's texts for clients (such as Linux's) that map them to errno.
enum class ServerError : uint8_t {
  NoSuchFid, NoAuth, NoMemory, FidInUse, NotFound, NotDirectory, AlreadyOpen, Permission,
  CannotOpen, NoCreate, BadFid, Io, TooManyFids, MsizeTooSmall, Invalid, NoSpace, TooLarge,
  Count
};

struct ErrorTexts {
  const char* text[static_cast<int>(ServerError::Count)];
};

extern const ErrorTexts LIBRARY_ERROR_TEXTS;
extern const ErrorTexts ERRNO_ERROR_TEXTS;

// The text the server's table gives key.
const char* errorText(const StyxServer* server, ServerError key);

// The C library's text for an errno value, by name, as ERRNO_ERROR_TEXTS
// uses them; for devices that report their own errors in that vocabulary.
enum class Errno : uint8_t {
  Perm, NoEntry, Io, BadFd, NoMemory, Access, NotDirectory, IsDirectory, Invalid, TooManyFiles,
  TooLarge, NoSpace, ReadOnly, Count
};
const char* errnoText(Errno key);

// A read or write handler that refuses a request returns handlerError(key),
// and the server answers with that key's text.
constexpr int HANDLER_ERROR_BASE = -100;
constexpr int handlerError(ServerError key) { return HANDLER_ERROR_BASE - static_cast<int>(key); }
// The key of such a result; false for any other result.
bool handlerErrorKey(int result, ServerError* key);

// Receives each reply once, in two pieces to be emitted in order: the packed
// head, then the data (only for Rread; otherwise length 0 and null). Both
// pieces are valid only during the call. The result is not used.
using ReplySink = int (*)(StyxServer* server, uint16_t headLength, const uint8_t* head,
                          uint16_t dataLength, const uint8_t* data);

struct StyxHooks {
  // 0 when the element was resolved (qid replaced in place); nonzero lets
  // the server search the tree.
  int (*walkHook)(Qid* qid, const char* name);
  // null allows the open; otherwise the text of the Rerror.
  const char* (*openHook)(Qid* qid, uint8_t mode);
};

// Result of a read handler: it answered through replyRead (0 or more), or
// the request is left unanswered.
constexpr int READ_NO_REPLY = -2;

struct NodeHandlers {
  // Answers through replyRead and returns 0 or more; READ_NO_REPLY sends
  // nothing further; handlerError(key) refuses with that key's text; any
  // other negative result gives "i/o error". Offsets at or past 2^32 never
  // reach it: they read as the end of the file.
  int (*read)(StyxFid* fid, uint16_t count, uint32_t offset);
  // count: bytes offered on entry, bytes taken on return. handlerError(key)
  // refuses with that key's text, other negative results give "i/o error".
  // Taking none of one or more bytes is refused too (with NoSpace unless the
  // handler names a key), since a client would offer the same bytes again.
  int (*write)(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset);
  // May set the I/O unit; nonzero refuses the open ("cannot open").
  int (*open)(StyxFid* fid, uint16_t* iounit, uint8_t mode);
  // Called when a fid that had the node open is clunked; result unused.
  int (*clunk)(StyxFid* fid);
  // File length for directory entries and Rstat; absent means 0.
  uint32_t (*length)(StyxNode* node);
  // Empties the file, for a Twstat that sets the length to 0 (refused while
  // the node is not writable); absent means the request is accepted and
  // changes nothing. Negative: "i/o error".
  int (*truncate)(StyxNode* node);
};

struct StyxNode {
  void* aux = nullptr;          // the handlers' parameter block
  DirEntry entry;               // type 0x58, dev 0x78, qid, mode, name
  StyxNode* parent = nullptr;
  StyxNode* firstChild = nullptr; // newest first
  StyxNode* nextSibling = nullptr;
  StyxNode* indexLink = nullptr;
  int32_t openCount = 0;
  NodeHandlers handlers = {};
  uint16_t iounit = 0;
  bool ownsAux = false;         // aux is released (std::free) with the tree
};

struct StyxFid {
  StyxFid* next = nullptr;
  uint32_t number = 0;
  uint16_t open = 0;
  uint8_t mode = 0;             // the open mode, once open
  // Where dirRead goes on: the next child to list and the listing's byte
  // offset before it. Children are only ever added, at the head of the
  // list: the child kept stays in it, and those made later lie before it,
  // outside the listing under way.
  StyxNode* dirNext = nullptr;
  uint32_t dirOffset = 0;
  Qid qid;
  StyxServer* server = nullptr;
  StyxNode* node = nullptr;
  StyxMessage* request = nullptr; // the request a read handler answers
};

constexpr int INDEX_BUCKETS = 32;

// One served tree. The caller provides the storage; a zeroed object is
// ready for serverInit.
struct StyxServer {
  StyxHooks* hooks = nullptr;
  uint32_t nextPath = 0;
  StyxNode* root = nullptr;
  StyxNode* index[INDEX_BUCKETS] = {};
  ReplySink sink = nullptr;
  StyxFid* fids = nullptr;
  void* context = nullptr;      // the carrier's, reachable by the sink
  uint32_t msize = 0xFFFF;      // lowered by Tversion
  // The largest message this server takes or sends, a setting of the
  // carrier (0: 65535); Tversion never negotiates more, and no buffer the
  // server allocates is larger. Kept across serverInit and serverRelease.
  uint32_t maxMessage = 0;
  uint32_t fidCount = 0;
  uint32_t fidLimit = 0;        // 0: no limit; a Twalk beyond it gets "too many fids"
  const ErrorTexts* errors = nullptr; // null: LIBRARY_ERROR_TEXTS; kept by serverInit
  bool versioned = false;       // a Tversion has set msize
  // What was built into this server (a device's state), owned by it:
  // releaseDevice, when set, frees it before the tree goes.
  void* device = nullptr;
  void (*releaseDevice)(StyxServer* server) = nullptr;
  // Called as each request begins, for what was built into the server: a
  // device whose nodes change from elsewhere applies the changes here, on
  // the thread that serves the tree.
  void (*beforeRequest)(StyxServer* server) = nullptr;
  // A handler's own text for the failure it is about to return (see
  // refuseRequest); cleared as each request begins.
  const char* refusal = nullptr;
};

// The library's texts, as LIBRARY_ERROR_TEXTS holds them.
extern const char* const ERR_NO_SUCH_FID;   // "no such fid"
extern const char* const ERR_NO_AUTH;       // "authorisation not supported"
extern const char* const ERR_NO_MEMORY;     // "Out of memory"
extern const char* const ERR_FID_IN_USE;    // "fid in use"
extern const char* const ERR_NOT_FOUND;     // "path not found"
extern const char* const ERR_ALREADY_OPEN;  // "already open"
extern const char* const ERR_PERMISSION;    // "permission denied"
extern const char* const ERR_CANNOT_OPEN;   // "cannot open"
extern const char* const ERR_NO_CREATE;     // "create not supported"
extern const char* const ERR_BAD_FID;       // "bad fid"
extern const char* const ERR_IO;            // "i/o error"
extern const char* const ERR_TOO_MANY_FIDS; // "too many fids"
extern const char* const ERR_MSIZE_TOO_SMALL; // "msize too small"
extern const char* const ERR_INVALID;       // "invalid value"
extern const char* const ERR_NO_SPACE;      // "no space"
extern const char* const ERR_TOO_LARGE;     // "offset too large"

// Smallest msize a Tversion may set; below it the Tversion gets Rerror and
// changes nothing. Room for the longest Rwalk, and for a directory entry
// with the longest name in an Rread or an Rstat.
constexpr uint32_t MIN_MSIZE = 256;

// Longest node name: its directory entry (the fixed part, the name and three
// times "nobody") must fit a directory read at the smallest msize, or every
// listing would end before it.
constexpr size_t MAX_NAME_LENGTH = MIN_MSIZE - styx::RREADHEAD - styx::DIRENTRYFIXED - 3 * 6;

// The server's largest message: its maxMessage within MIN_MSIZE to 65535.
uint32_t serverMaxMessage(const StyxServer* server);

// Initialises the server (releasing any earlier tree, fids and device
// first) and creates the root "/" with path 0. Returns 0, or -1 when memory
// runs out.
int serverInit(StyxServer* server, StyxHooks* hooks, ReplySink sink, void* context);

// Releases the tree, the fids and the device state; the object can be
// initialised again. Accepts a zeroed or already released server.
void serverRelease(StyxServer* server);

// Processes one request. -1 when the bytes do not unpack as a request
// (nothing is sent); otherwise 0 once the reply, if any, reached the sink.
// The bytes are rewritten in place while unpacking.
int serverInput(StyxServer* server, uint16_t length, uint8_t* bytes);

// Answers the fid's pending Tread with length bytes (at most the count
// asked). Returns -3 for a null fid or when no request is pending, else 0.
int replyRead(StyxFid* fid, uint16_t length, const uint8_t* data);
void replyError(StyxServer* server, StyxMessage* request, const char* text);
// replyError with the text the server's table gives key.
void replyFailure(StyxServer* server, StyxMessage* request, ServerError key);
// For a handler about to fail (read or write negative, open nonzero,
// truncate negative): the Rerror carries text instead of the server's own.
// The text must stay valid until the handler has returned.
void refuseRequest(StyxServer* server, const char* text);
// The text a failed handler asked for, else the table's for key; clears
// the request.
const char* refusalOr(StyxServer* server, ServerError key);
// -1 when the record cannot be packed (nothing is sent), else 0. When no
// buffer can be had for a large reply, Rerror "Out of memory" goes instead.
int sendReply(StyxServer* server, StyxMessage* reply);

// The most one directory read returns, and the I/O unit directories report.
constexpr uint16_t DIRECTORY_IOUNIT = 512;

// null when the parent already has a child of that name, the name is empty
// or longer than MAX_NAME_LENGTH, or memory runs out. The name is held by
// pointer; the handler table is copied.
StyxNode* createNode(StyxServer* server, StyxNode* parent, bool isDirectory, const char* name,
                     const NodeHandlers* handlers, void* aux);
StyxNode* createDirectory(StyxServer* server, StyxNode* parent, const char* name);

// The handlers every directory has: open sets the I/O unit to 512; read
// serves whole entries, at most 512 bytes, from the entry that begins at the
// offset (any other offset is refused).
int dirOpen(StyxFid* fid, uint16_t* iounit, uint8_t mode);
int dirRead(StyxFid* fid, uint16_t count, uint32_t offset);

// The permission bits a mode needs (4 read, 2 write, 1 execute, OTRUNC adds
// 2) against those the node grants: 5 for a directory; for a file its
// "other" bits, less read or write where it has no handler. 1 when granted.
int openPermitted(const StyxNode* node, uint8_t mode);

StyxFid* fidFind(StyxServer* server, uint32_t number);
StyxFid* fidCreate(StyxServer* server, StyxNode* node, uint32_t number, Qid qid);
void fidRelease(StyxServer* server, StyxFid* fid);
void fidReleaseAll(StyxServer* server);

// ---- File kinds ----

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

// parent null means the root. Getter or setter may be null (write-only or
// read-only file). On failure nothing is left allocated. Each kind also
// comes with a context, given last and held by pointer for the node's life.
StyxNode* createTextFile(StyxServer* server, StyxNode* parent, const char* name, const char* text);
StyxNode* createBoolFile(StyxServer* server, StyxNode* parent, const char* name, BoolGetter get,
                         BoolSetter set);
StyxNode* createBoolFile(StyxServer* server, StyxNode* parent, const char* name,
                         BoolContextGetter get, BoolContextSetter set, void* context);
StyxNode* createBufferFile(StyxServer* server, StyxNode* parent, const char* name,
                           BufferGetter get, BufferSetter set);
StyxNode* createBufferFile(StyxServer* server, StyxNode* parent, const char* name,
                           BufferContextGetter get, BufferContextSetter set, void* context);
StyxNode* createSignedFile(StyxServer* server, StyxNode* parent, const char* name,
                           SignedGetter get, SignedSetter set);
StyxNode* createSignedFile(StyxServer* server, StyxNode* parent, const char* name,
                           SignedContextGetter get, SignedContextSetter set, void* context);
// digits 0: decimal; otherwise "0x" and upper-case hexadecimal (9+ kept as 8).
StyxNode* createUnsignedFile(StyxServer* server, StyxNode* parent, const char* name,
                             UnsignedGetter get, UnsignedSetter set, unsigned digits);
StyxNode* createUnsignedFile(StyxServer* server, StyxNode* parent, const char* name,
                             UnsignedContextGetter get, UnsignedContextSetter set,
                             unsigned digits, void* context);
// names: null-terminated table of names.
StyxNode* createEnumFile(StyxServer* server, StyxNode* parent, const char* name, EnumGetter get,
                         EnumSetter set, const char* const* names, int showNames);
StyxNode* createEnumFile(StyxServer* server, StyxNode* parent, const char* name,
                         EnumContextGetter get, EnumContextSetter set, const char* const* names,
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

}  // namespace orlop
