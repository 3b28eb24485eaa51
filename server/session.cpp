// Tversion and Tattach: the requests that start a session.
#include <cstring>

#include "server/orlop/internal.h"
#include "server/requests.h"

namespace orlop {
namespace {

const char* const VERSION_9P2000 = "9P2000";
const char* const VERSION_UNKNOWN = "unknown";

}  // namespace

void handleVersion(StyxServer* server, StyxMessage* m) {
  if (m->msize < MIN_MSIZE) {
    replyFailure(server, m, ServerError::MsizeTooSmall);
    return;
  }
  const uint32_t limit = serverMaxMessage(server);
  if (m->msize > limit) m->msize = limit;
  // Dialects (9P2000.u, 9P2000.L) are answered with the base protocol,
  // which is all this server speaks.
  const size_t baseLength = std::strlen(VERSION_9P2000);
  const bool known =
      m->version != nullptr && std::strncmp(m->version, VERSION_9P2000, baseLength) == 0;
  m->version = known ? VERSION_9P2000 : VERSION_UNKNOWN;
  if (known) {
    // A new session starts with no fids; "unknown" starts none.
    server->msize = m->msize;
    server->versioned = true;
    fidReleaseAll(server);
  }
  m->type = styx::Rversion;
  sendReply(server, m);
}

// Other fids live on: a client may attach again on the same connection.
void handleAttach(StyxServer* server, StyxMessage* m) {
  const StyxNode* root = server->root;
  if (root == nullptr) {
    replyFailure(server, m, ServerError::BadFid);
    return;
  }
  if (fidFind(server, m->fid) != nullptr) {
    replyFailure(server, m, ServerError::FidInUse);
    return;
  }
  if (fidCapReached(server)) {
    replyFailure(server, m, ServerError::TooManyFids);
    return;
  }
  StyxFid* fid = fidCreate(server, server->root, m->fid, root->entry.qid);
  if (fid == nullptr) {
    replyFailure(server, m, ServerError::NoMemory);
    return;
  }
  m->type = styx::Rattach;
  m->qid = root->entry.qid;
  sendReply(server, m);
}

}  // namespace orlop
