// orlop's own workings, shared by its sources and its tests: what a
// firmware never calls. Fids, reply packing and the handlers behind every
// directory.
#pragma once

#include "server/orlop/core.h"

namespace orlop {

// The text a failed handler asked for, else the table's for key; clears
// the request.
const char* refusalOr(StyxServer* server, ServerError key);
// -1 when the record cannot be packed (nothing is sent), else 0. When no
// buffer can be had for a large reply, Rerror "Out of memory" goes instead.
int sendReply(StyxServer* server, StyxMessage* reply);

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

// A held read: what its reply needs, and who to tell when it goes unanswered.
struct HeldRead {
  HeldRead* next;
  StyxFid* fid;
  HeldCancel cancel;
  void* context;
  uint32_t ticket;
  uint16_t tag;
  uint16_t count;
};

// Tflush: the held read with that tag is cancelled; true when one was.
bool flushHeld(StyxServer* server, uint16_t tag);
// Cancels every held read of fid (all when fid is null); with text, each is
// answered with that Rerror first.
void endHeld(StyxServer* server, StyxFid* fid, const char* text);

}  // namespace orlop
