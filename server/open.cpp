#include "server/orlop.h"
#include "server/requests.h"

namespace orlop {
namespace {

constexpr uint32_t IOUNIT_UNSET = 0xFFFF;
// A client that writes a whole I/O unit must stay within msize.
constexpr uint32_t WRITE_OVERHEAD = styx::IOHEADERSIZE;

// The first check that refuses the open, or null.
const char* refusal(const StyxFid* fid, uint8_t mode) {
  const StyxNode* node = fid->node;
  if (node == nullptr) return ERR_BAD_FID;
  if (fid->open != 0) return ERR_ALREADY_OPEN;
  const uint8_t dirRefused = styx::OWRITE | styx::OTRUNC | styx::ORCLOSE;
  if ((fid->qid.type & styx::QTDIR) != 0 && (mode & dirRefused) != 0) return ERR_PERMISSION;
  if (openPermitted(node, mode) == 0) return ERR_PERMISSION;
  if ((mode & styx::ORCLOSE) != 0 && node->parent != nullptr &&
      openPermitted(node->parent, styx::OWRITE) == 0) {
    return ERR_PERMISSION;
  }
  return nullptr;
}

uint32_t reportedIounit(const StyxServer* server, uint16_t iounit) {
  uint32_t unit = iounit != 0 ? iounit : IOUNIT_UNSET;
  if (server->msize < styx::MAXMESSAGE && server->msize > WRITE_OVERHEAD &&
      unit > server->msize - WRITE_OVERHEAD) {
    unit = server->msize - WRITE_OVERHEAD;
  }
  return unit;
}

}  // namespace

void handleOpen(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  const uint8_t mode = m->mode;
  if (const char* text = refusal(fid, mode)) {
    replyError(server, m, text);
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
      replyError(server, m, refusalOr(server, ERR_CANNOT_OPEN));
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
