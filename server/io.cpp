// Tread and Twrite: the fid itself must be open in a mode that allows the
// operation; the node's handler does the rest.
#include "server/orlop.h"
#include "server/requests.h"

namespace orlop {
namespace {

bool modeReads(uint8_t mode) {
  const uint8_t access = mode & 3;
  return access == styx::OREAD || access == styx::ORDWR;
}

bool modeWrites(uint8_t mode) {
  const uint8_t access = mode & 3;
  return access == styx::OWRITE || access == styx::ORDWR;
}

bool openForIo(const StyxFid* fid) { return fid->node != nullptr && fid->open != 0; }

}  // namespace

void handleRead(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  if (!openForIo(fid)) {
    replyError(server, m, ERR_BAD_FID);
    return;
  }
  auto read = fid->node->handlers.read;
  if (read == nullptr || !modeReads(fid->mode)) {
    replyError(server, m, ERR_PERMISSION);
    return;
  }
  fid->request = m;
  // Handlers take 32-bit offsets.
  const int result = read(fid, static_cast<uint16_t>(m->count), static_cast<uint32_t>(m->offset));
  // The record dies with this call; no later replyRead may reach it.
  const bool unanswered = fid->request != nullptr;
  fid->request = nullptr;
  if (result < 0 && result != READ_NO_REPLY && unanswered) {
    replyError(server, m, refusalOr(server, ERR_IO));
  }
}

void handleWrite(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  if (!openForIo(fid)) {
    replyError(server, m, ERR_BAD_FID);
    return;
  }
  auto write = fid->node->handlers.write;
  if (write == nullptr || !modeWrites(fid->mode)) {
    replyError(server, m, ERR_PERMISSION);
    return;
  }
  const auto offered = static_cast<uint16_t>(m->count > styx::MAXMESSAGE ? styx::MAXMESSAGE : m->count);
  uint16_t taken = offered;
  if (write(fid, &taken, m->data, static_cast<uint32_t>(m->offset)) < 0) {
    replyError(server, m, refusalOr(server, ERR_IO));
    return;
  }
  m->type = styx::Rwrite;
  m->count = taken < offered ? taken : offered;
  sendReply(server, m);
}

}  // namespace orlop
