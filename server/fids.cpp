/*
 * Keeps a server's fids in a linked list, newest first, with a count beside it. Held reads point
 * at their fid, so both release paths end them before discard frees the record. fidCreate tests
 * neither for a number already in use nor for the limit; that is left to its callers.
 */
#include <new>

#include "server/alloc.h"
#include "server/orlop/internal.h"

namespace orlop {

StyxFid* fidFind(StyxServer* server, uint32_t number) {
  if (server == nullptr) return nullptr;
  for (StyxFid* f = server->fids; f != nullptr; f = f->next) {
    if (f->number == number) return f;
  }
  return nullptr;
}

StyxFid* fidCreate(StyxServer* server, StyxNode* node, uint32_t number, Qid qid) {
  if (server == nullptr) return nullptr;
  void* block = allocZeroed(sizeof(StyxFid));
  if (block == nullptr) return nullptr;
  auto* fid = new (block) StyxFid{};
  fid->number = number;
  fid->qid = qid;
  fid->server = server;
  fid->node = node;
  fid->next = server->fids;
  server->fids = fid;
  ++server->fidCount;
  return fid;
}

// A fidLimit of 0 means no limit.
bool fidCapReached(const StyxServer* server) {
  return server->fidLimit != 0 && server->fidCount >= server->fidLimit;
}

namespace {

// The caller has already unlinked the fid. An open one still counts in its node's openCount, which
// is taken back here.
void discard(StyxServer* server, StyxFid* fid) {
  if (fid->open != 0 && fid->node != nullptr) --fid->node->openCount;
  if (server->fidCount > 0) --server->fidCount;
  releaseMemory(fid);
}

}  // namespace

void fidRelease(StyxServer* server, StyxFid* fid) {
  if (server == nullptr || fid == nullptr) return;
  // With null text the reads are cancelled unanswered; endFid has sent its replies before coming
  // here.
  endHeld(server, fid, nullptr);
  // Only records of this server are freed; a stray pointer is left alone.
  for (StyxFid** link = &server->fids; *link != nullptr; link = &(*link)->next) {
    if (*link == fid) {
      *link = fid->next;
      discard(server, fid);
      return;
    }
  }
}

void fidReleaseAll(StyxServer* server) {
  if (server == nullptr) return;
  // A new session's tags are new: the old held reads go unanswered.
  endHeld(server, nullptr, nullptr);
  StyxFid* f = server->fids;
  server->fids = nullptr;
  while (f != nullptr) {
    StyxFid* next = f->next;
    discard(server, f);
    f = next;
  }
  server->fidCount = 0;
}

}  // namespace orlop
