// Tclunk and Tremove: both end the fid. Nothing can be removed, but the
// client may not use the fid afterwards either way.
#include "server/orlop/internal.h"
#include "server/requests.h"

namespace orlop {
namespace {

void endFid(StyxServer* server, StyxFid* fid) {
  // Its held reads are answered before the Rclunk, so no tag is left waiting.
  endHeld(server, fid, errorText(server, ServerError::Interrupted));
  if (fid->open != 0 && fid->node != nullptr && fid->node->handlers.clunk != nullptr) {
    fid->node->handlers.clunk(fid);
  }
  fidRelease(server, fid);
}

}  // namespace

void handleClunk(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  endFid(server, fid);
  replyEmpty(server, m, styx::Rclunk);
}

void handleRemove(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  endFid(server, fid);
  replyFailure(server, m, ServerError::Permission);
}

}  // namespace orlop
