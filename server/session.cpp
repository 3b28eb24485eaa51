// Tversion and Tattach: the requests that start a session.
#include <cstring>

#include "server/orlop.h"
#include "server/requests.h"

namespace orlop {
namespace {

const char* const VERSION_9P2000 = "9P2000";
const char* const VERSION_UNKNOWN = "unknown";

}  // namespace

void handleVersion(StyxServer* server, StyxMessage* m) {
  m->tag = styx::NOTAG;
  if (m->msize < MIN_MSIZE) {
    replyError(server, m, ERR_MSIZE_TOO_SMALL);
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
    fidReleaseAll(server);
  }
  m->type = styx::Rversion;
  sendReply(server, m);
}

void handleAttach(StyxServer* server, StyxMessage* m) {
  fidReleaseAll(server);
  const StyxNode* root = server->root;
  if (root == nullptr) {
    replyError(server, m, ERR_BAD_FID);
    return;
  }
  StyxFid* fid = fidCreate(server, server->root, m->fid, root->entry.qid);
  if (fid == nullptr) {
    replyError(server, m, ERR_NO_MEMORY);
    return;
  }
  m->type = styx::Rattach;
  m->qid = root->entry.qid;
  sendReply(server, m);
}

}  // namespace orlop
