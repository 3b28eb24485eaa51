// Twalk: all or nothing. The names are resolved on a cursor; the fid table
// changes only once every name was walked.
#include <cstring>

#include "server/orlop.h"
#include "server/requests.h"

namespace orlop {
namespace {

struct Position {
  StyxNode* node;  // null while a walk hook leads outside the tree
  Qid qid;
};

StyxNode* findByPath(StyxServer* server, uint32_t path) {
  for (StyxNode* n = server->index[path % INDEX_BUCKETS]; n != nullptr; n = n->indexLink) {
    if (n->entry.qid.path == path) return n;
  }
  return nullptr;
}

StyxNode* findChild(StyxNode* parent, const char* name) {
  if (parent == nullptr) return nullptr;
  for (StyxNode* c = parent->firstChild; c != nullptr; c = c->nextSibling) {
    if (std::strcmp(c->entry.name, name) == 0) return c;
  }
  return nullptr;
}

Qid qidOf(const StyxNode* node) {
  Qid q;
  q.path = node->entry.qid.path;
  q.version = 0;
  q.type = node->entry.qid.type;
  return q;
}

// Moves at by one name. False when the name is not there or at is a file.
bool step(StyxServer* server, Position* at, const char* name) {
  if ((at->qid.type & styx::QTDIR) == 0) return false;
  if (std::strcmp(name, ".") == 0) return true;
  if (std::strcmp(name, "..") == 0 && at->node != nullptr && at->node->parent != nullptr) {
    at->node = at->node->parent;
    at->qid = qidOf(at->node);
    return true;
  }
  if (server->hooks != nullptr && server->hooks->walkHook != nullptr) {
    Qid q = at->qid;
    if (server->hooks->walkHook(&q, name) == 0) {
      at->qid = q;
      at->node = findByPath(server, static_cast<uint32_t>(q.path));
      return true;
    }
  }
  StyxNode* child = findChild(at->node, name);
  if (child == nullptr) return false;
  at->node = child;
  at->qid = qidOf(child);
  return true;
}

bool fidCapReached(const StyxServer* server) {
  return server->fidLimit != 0 && server->fidCount >= server->fidLimit;
}

}  // namespace

void handleWalk(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  if (fid->open != 0) {
    replyError(server, m, ERR_FID_IN_USE);
    return;
  }
  const bool moveSelf = static_cast<uint16_t>(m->newfid) == fid->number;
  StyxFid* replaced = moveSelf ? nullptr : fidFind(server, m->newfid);
  if (!moveSelf && replaced == nullptr && fidCapReached(server)) {
    replyError(server, m, ERR_TOO_MANY_FIDS);
    return;
  }

  Position at = {fid->node, fid->qid};
  uint16_t walked = 0;
  for (; walked < m->nwname; ++walked) {
    if (!step(server, &at, m->wname[walked])) {
      // A missing first name, or any name after a file, fails the walk; a
      // later missing name only stops it.
      if (walked == 0 || (at.qid.type & styx::QTDIR) == 0) {
        replyError(server, m, ERR_NOT_FOUND);
        return;
      }
      break;
    }
    m->wqid[walked] = at.qid;
  }

  if (walked == m->nwname) {
    if (moveSelf) {
      fid->node = at.node;
      fid->qid = at.qid;
    } else {
      // The new record is made before the old one goes, so running out of
      // memory leaves the table as it was.
      if (fidCreate(server, at.node, m->newfid, at.qid) == nullptr) {
        replyError(server, m, ERR_NO_MEMORY);
        return;
      }
      fidRelease(server, replaced);
    }
  }
  m->type = styx::Rwalk;
  m->nwqid = walked;
  sendReply(server, m);
}

}  // namespace orlop
