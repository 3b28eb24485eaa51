// The per-type request handlers that serverInput dispatches to. Each turns
// the request record into its reply (or an Rerror) and sends it. fid is the
// record the request names, already looked up (null only for the types
// that need none).
#pragma once

#include "server/orlop/internal.h"

namespace orlop {

void handleVersion(StyxServer* server, StyxMessage* m);
void handleAttach(StyxServer* server, StyxMessage* m);
void handleWalk(StyxServer* server, StyxMessage* m, StyxFid* fid);
void handleOpen(StyxServer* server, StyxMessage* m, StyxFid* fid);
void handleRead(StyxServer* server, StyxMessage* m, StyxFid* fid);
void handleWrite(StyxServer* server, StyxMessage* m, StyxFid* fid);
void handleClunk(StyxServer* server, StyxMessage* m, StyxFid* fid);
void handleRemove(StyxServer* server, StyxMessage* m, StyxFid* fid);
void handleStat(StyxServer* server, StyxMessage* m, StyxFid* fid);
void handleWstat(StyxServer* server, StyxMessage* m, StyxFid* fid);

// True when the session holds as many fids as it may.
bool fidCapReached(const StyxServer* server);

// Replies that carry nothing but their type.
void replyEmpty(StyxServer* server, StyxMessage* m, uint8_t type);

}  // namespace orlop
