#include "server/orlop/internal.h"
#include "server/requests.h"

namespace orlop {
namespace {

constexpr uint32_t IOUNIT_UNSET = 0xFFFF;
// A client that reads or writes a whole I/O unit must stay within msize;
// 24 is the header clients reckon with (a Twrite's 23, rounded up).
constexpr uint32_t IO_OVERHEAD = 24;

// The first check that refuses the open; false when none does.
bool refusal(const StyxFid* fid, uint8_t mode, ServerError* key) {
  const StyxNode* node = fid->node;
  if (node == nullptr || fid->open != 0) {
    *key = node == nullptr ? ServerError::BadFid : ServerError::AlreadyOpen;
    return true;
  }
  *key = ServerError::Permission;
  const uint8_t dirRefused = styx::OWRITE | styx::OTRUNC | styx::ORCLOSE;
  if ((fid->qid.type & styx::QTDIR) != 0 && (mode & dirRefused) != 0) return true;
  if (openPermitted(node, mode) == 0) return true;
  return (mode & styx::ORCLOSE) != 0 && node->parent != nullptr &&
         openPermitted(node->parent, styx::OWRITE) == 0;
}

uint32_t reportedIounit(const StyxServer* server, uint16_t iounit) {
  uint32_t unit = iounit != 0 ? iounit : IOUNIT_UNSET;
  // A server with a largest message below 65535 keeps to it before any
  // Tversion too.
  const bool bounded = server->versioned || server->msize < styx::MAXMESSAGE;
  if (bounded && server->msize > IO_OVERHEAD && unit > server->msize - IO_OVERHEAD) {
    unit = server->msize - IO_OVERHEAD;
  }
  return unit;
}

}  // namespace

void handleOpen(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  const uint8_t mode = m->mode;
  ServerError refused;
  if (refusal(fid, mode, &refused)) {
    replyFailure(server, m, refused);
    return;
  }
  StyxHooks* hooks = server->hooks;
  if (hooks != nullptr && hooks->openHook != nullptr) {
    if (const char* text = hooks->openHook(&fid->qid, mode)) {
      replyError(server, m, text);
      return;
    }
  }
  StyxNode* node = fid->node;
  if (node->handlers.open != nullptr) {
    uint8_t passed = mode;
    const uint8_t access = mode & 3;
    // Truncation only means something to an open that may write.
    if (access == styx::OREAD || access == styx::OEXEC) passed &= static_cast<uint8_t>(~styx::OTRUNC);
    if (node->handlers.open(fid, &node->iounit, passed) != 0) {
      replyError(server, m, refusalOr(server, ServerError::CannotOpen));
      return;
    }
  }
  fid->open = 1;
  fid->mode = mode;
  ++node->openCount;
  m->type = styx::Ropen;
  m->qid = fid->qid;
  m->iounit = reportedIounit(server, node->iounit);
  sendReply(server, m);
}

}  // namespace orlop
