// Twalk: the names are resolved on a cursor, and the fid table changes only
// once every name was walked. A walk that stops early answers the qids it
// walked and leaves the table alone.
#include <cstring>

#include "server/orlop/internal.h"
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

// Moves at by one name. False, with the reason, when at is a file or the
// name is not there.
bool step(StyxServer* server, Position* at, const char* name, ServerError* why) {
  if ((at->qid.type & styx::QTDIR) == 0) {
    *why = ServerError::NotDirectory;
    return false;
  }
  if (std::strcmp(name, ".") == 0) return true;
  if (std::strcmp(name, "..") == 0 && at->node != nullptr) {
    // The root, the one node without a parent, is its own parent.
    if (at->node->parent != nullptr) at->node = at->node->parent;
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
  if (child == nullptr) {
    *why = ServerError::NotFound;
    return false;
  }
  at->node = child;
  at->qid = qidOf(child);
  return true;
}

}  // namespace

void handleWalk(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  if (fid->open != 0) {
    replyFailure(server, m, ServerError::FidInUse);
    return;
  }
  const bool moveSelf = m->newfid == fid->number;
  if (!moveSelf && fidFind(server, m->newfid) != nullptr) {
    replyFailure(server, m, ServerError::FidInUse);
    return;
  }
  if (!moveSelf && fidCapReached(server)) {
    replyFailure(server, m, ServerError::TooManyFids);
    return;
  }

  Position at = {fid->node, fid->qid};
  uint16_t walked = 0;
  for (; walked < m->nwname; ++walked) {
    ServerError why;
    if (!step(server, &at, m->wname[walked], &why)) {
      if (walked == 0) {
        replyFailure(server, m, why);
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
    } else if (fidCreate(server, at.node, m->newfid, at.qid) == nullptr) {
      replyFailure(server, m, ServerError::NoMemory);
      return;
    }
  }
  m->type = styx::Rwalk;
  m->nwqid = walked;
  sendReply(server, m);
}

}  // namespace orlop
