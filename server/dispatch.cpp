/*
 * Turns one received message into one call of the handler for its type. A request that works on a
 * fid has the fid looked up here first, so its handler is given one that exists. A refusal sent as
 * an error reply still counts as handled and returns 0, while -1 means the input could not be
 * taken as a request.
 */
#include "server/orlop/internal.h"
#include "server/requests.h"

namespace orlop {
namespace {

// Lowers a Tread's count so that its Rread stays within the message size.
void fitReadCount(const StyxServer* server, StyxMessage* m) {
  const uint32_t msize = server->msize < styx::MAXMESSAGE ? server->msize : styx::MAXMESSAGE;
  // A msize no larger than the Rread header leaves no room for data; the count becomes 0 instead
  // of the subtraction wrapping round.
  const uint32_t most = msize > styx::RREADHEAD ? msize - styx::RREADHEAD : 0;
  if (m->count > most) m->count = most;
}

bool needsFid(uint8_t type) {
  return type != styx::Tversion && type != styx::Tauth && type != styx::Tattach &&
         type != styx::Tflush;
}

}  // namespace

int serverInput(StyxServer* server, uint16_t length, uint8_t* bytes) {
  if (server == nullptr || bytes == nullptr) return -1;
  // Cleared for each message, so that a refusal left by an earlier request is not carried into
  // this one.
  server->refusal = nullptr;
  if (server->beforeRequest != nullptr) server->beforeRequest(server);
  StyxMessage m;
  if (styx::unpackMessage(bytes, length, m) == 0 || !styx::isRequestType(m.type)) return -1;

  StyxFid* fid = nullptr;
  if (needsFid(m.type)) {
    fid = fidFind(server, m.fid);
    if (fid == nullptr) {
      replyFailure(server, &m, ServerError::NoSuchFid);
      return 0;
    }
  }
  // Lowered before handleRead runs, because a held read copies this count and is answered up to it
  // later.
  if (m.type == styx::Tread) fitReadCount(server, &m);

  switch (m.type) {
    case styx::Tversion: handleVersion(server, &m); break;
    case styx::Tauth: replyFailure(server, &m, ServerError::NoAuth); break;
    case styx::Tattach: handleAttach(server, &m); break;
    case styx::Tflush:
      // The flushed read's own reply never goes; Rflush always does.
      flushHeld(server, m.oldtag);
      replyEmpty(server, &m, styx::Rflush);
      break;
    case styx::Twalk: handleWalk(server, &m, fid); break;
    case styx::Topen: handleOpen(server, &m, fid); break;
    case styx::Tcreate: replyFailure(server, &m, ServerError::NoCreate); break;
    case styx::Tread: handleRead(server, &m, fid); break;
    case styx::Twrite: handleWrite(server, &m, fid); break;
    case styx::Tclunk: handleClunk(server, &m, fid); break;
    case styx::Tremove: handleRemove(server, &m, fid); break;
    case styx::Tstat: handleStat(server, &m, fid); break;
    case styx::Twstat: handleWstat(server, &m, fid); break;
    default: return -1;
  }
  return 0;
}

}  // namespace orlop
