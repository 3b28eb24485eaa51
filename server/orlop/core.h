// orlop's core: the server object, the input that drives it, the replies a
// handler sends and the nodes of the served tree. A carrier hands it one
// complete request at a time through serverInput; the server applies it to
// a tree of handler-backed nodes and hands the packed reply to the
// ReplySink before serverInput returns. No threads, no I/O, no exceptions;
// failures are null pointers, negative ints or Rerror replies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/orlop/errors.h"
#include "wire/styx.h"

namespace orlop {

using styx::DirEntry;
using styx::Qid;
using styx::StyxMessage;

struct StyxServer;
struct StyxFid;
struct StyxNode;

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
// Result of a read handler that held its request (see holdRead).
constexpr int READ_HELD = -3;

struct HeldRead;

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

// A device holds one node per file and one fid per open name, so their
// members are ordered to leave no padding.
struct StyxNode {
  void* aux = nullptr;          // the handlers' parameter block
  DirEntry entry;               // type 0x58, dev 0x78, qid, mode, name
  StyxNode* parent = nullptr;
  StyxNode* firstChild = nullptr; // newest first
  StyxNode* nextSibling = nullptr;
  NodeHandlers handlers = {};
  uint16_t iounit = 0;
  // Private members
  bool ownsAux = false;         // aux is released (std::free) with the tree
  StyxNode* indexLink = nullptr;
  int32_t openCount = 0;
};

struct StyxFid {
  Qid qid;
  StyxServer* server = nullptr;
  StyxNode* node = nullptr;
  uint32_t number = 0;
  uint8_t mode = 0;             // the open mode, once open
  // Private members
  uint16_t open = 0;
  StyxFid* next = nullptr;
  // Where dirRead goes on: the next child to list and the listing's byte
  // offset before it. Children are only ever added, at the head of the
  // list: the child kept stays in it, and those made later lie before it,
  // outside the listing under way.
  StyxNode* dirNext = nullptr;
  uint32_t dirOffset = 0;
  uint32_t eventNext = 0;       // an events file's: the sequence of the next event it gets
  StyxMessage* request = nullptr; // the request a read handler answers
};

constexpr int INDEX_BUCKETS = 32;

// One served tree. The caller provides the storage; a zeroed object is
// ready for serverInit.
struct StyxServer {
  StyxHooks* hooks = nullptr;
  StyxNode* root = nullptr;
  void* context = nullptr;      // the carrier's, reachable by the sink
  // The largest message this server takes or sends, a setting of the
  // carrier (0: 65535); Tversion never negotiates more, and no buffer the
  // server allocates is larger. Kept across serverInit and serverRelease.
  uint32_t maxMessage = 0;
  uint32_t fidLimit = 0;        // 0: no limit; a Twalk beyond it gets "too many fids"
  const ErrorTexts* errors = nullptr; // null: LIBRARY_ERROR_TEXTS; kept by serverInit
  // What was built into this server (a device's state), owned by it:
  // releaseDevice, when set, frees it before the tree goes.
  void* device = nullptr;
  void (*releaseDevice)(StyxServer* server) = nullptr;
  // Called as each request begins, for what was built into the server: a
  // device whose nodes change from elsewhere applies the changes here, on
  // the thread that serves the tree.
  void (*beforeRequest)(StyxServer* server) = nullptr;
  // The most reads held at once (0: 8); a read held beyond it gets "too
  // many held requests".
  uint16_t heldLimit = 0;
  // Private members
  HeldRead* held = nullptr;
  uint16_t heldCount = 0;
  uint32_t lastTicket = 0;
  uint32_t nextPath = 0;
  StyxNode* index[INDEX_BUCKETS] = {};
  ReplySink sink = nullptr;
  StyxFid* fids = nullptr;
  uint32_t msize = 0xFFFF;      // lowered by Tversion
  uint32_t fidCount = 0;
  bool versioned = false;       // a Tversion has set msize
  // A handler's own text for the failure it is about to return (see
  // refuseRequest); cleared as each request begins.
  const char* refusal = nullptr;
};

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

// ---- Held reads ----
// A read handler that cannot answer yet (nothing to say, or it waits on
// hardware) holds its request: the server keeps the tag and count in a small
// record and serves other requests; the device answers later, from its main
// loop, through the ticket. cancel (may be null) is called with the fid and
// the ticket when the request ends unanswered: flushed, its fid clunked, its
// session ended or the server released. No reply is then sent for it, except
// that a clunk answers it first with "interrupted".

using HeldCancel = void (*)(StyxFid* fid, uint32_t ticket, void* context);

// From a read handler only, which then returns the result: READ_HELD with
// *ticket set (never 0), or handlerError(Busy) at the server's heldLimit,
// handlerError(NoMemory) when no record can be had.
int holdRead(StyxFid* fid, uint32_t* ticket, HeldCancel cancel, void* context);
// Answers the held read as replyRead would; -3 when the ticket is not held
// (answered, flushed or ended).
int answerHeld(StyxServer* server, uint32_t ticket, uint16_t length, const uint8_t* data);
// Answers it with Rerror text (which must stay valid during the call).
int refuseHeld(StyxServer* server, uint32_t ticket, const char* text);
// The fid and count of a held read, or null when the ticket is not held.
StyxFid* heldFid(StyxServer* server, uint32_t ticket, uint16_t* count);
// The tag of a held read, for a carrier that gives up on them and flushes
// each; false when none is held.
bool firstHeldTag(const StyxServer* server, uint16_t* tag);

// The most one directory read returns, and the I/O unit directories report.
constexpr uint16_t DIRECTORY_IOUNIT = 512;

// null when the parent already has a child of that name, the name is empty
// or longer than MAX_NAME_LENGTH, or memory runs out. The name is held by
// pointer; the handler table is copied.
StyxNode* createNode(StyxServer* server, StyxNode* parent, bool isDirectory, const char* name,
                     const NodeHandlers* handlers, void* aux);
StyxNode* createDirectory(StyxServer* server, StyxNode* parent, const char* name);

}  // namespace orlop
