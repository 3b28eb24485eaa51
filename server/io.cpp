// Tread and Twrite: the fid itself must be open in a mode that allows the
// operation; the node's handler does the rest.
#include "server/orlop/internal.h"
#include "server/requests.h"

namespace orlop {
namespace {

// Handlers see 32-bit offsets; nothing lies at or past this one.
constexpr uint64_t OFFSET_LIMIT = 0x100000000ull;

bool modeReads(uint8_t mode) {
  const uint8_t access = mode & 3;
  return access == styx::OREAD || access == styx::ORDWR;
}

bool modeWrites(uint8_t mode) {
  const uint8_t access = mode & 3;
  return access == styx::OWRITE || access == styx::ORDWR;
}

bool openForIo(const StyxFid* fid) { return fid->node != nullptr && fid->open != 0; }

// The key a failed handler result names: its own, or Io.
ServerError failureOf(int result) {
  ServerError key = ServerError::Io;
  handlerErrorKey(result, &key);
  return key;
}

}  // namespace

void handleRead(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  if (!openForIo(fid)) {
    replyFailure(server, m, ServerError::BadFid);
    return;
  }
  auto read = fid->node->handlers.read;
  if (read == nullptr || !modeReads(fid->mode)) {
    replyFailure(server, m, ServerError::Permission);
    return;
  }
  fid->request = m;
  if (m->offset >= OFFSET_LIMIT) {
    replyRead(fid, 0, nullptr);
    return;
  }
  const int result = read(fid, static_cast<uint16_t>(m->count), static_cast<uint32_t>(m->offset));
  // The record dies with this call; no later replyRead may reach it.
  const bool unanswered = fid->request != nullptr;
  fid->request = nullptr;
  if (result < 0 && result != READ_NO_REPLY && unanswered) {
    replyError(server, m, refusalOr(server, failureOf(result)));
  }
}

void handleWrite(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  if (!openForIo(fid)) {
    replyFailure(server, m, ServerError::BadFid);
    return;
  }
  auto write = fid->node->handlers.write;
  if (write == nullptr || !modeWrites(fid->mode)) {
    replyFailure(server, m, ServerError::Permission);
    return;
  }
  if (m->offset >= OFFSET_LIMIT) {
    replyFailure(server, m, ServerError::TooLarge);
    return;
  }
  const auto offered = static_cast<uint16_t>(m->count > styx::MAXMESSAGE ? styx::MAXMESSAGE : m->count);
  uint16_t taken = offered;
  const int result = write(fid, &taken, m->data, static_cast<uint32_t>(m->offset));
  if (result < 0) {
    replyError(server, m, refusalOr(server, failureOf(result)));
    return;
  }
  // A count of 0 for bytes offered tells a client to offer them again.
  if (offered > 0 && taken == 0) {
    replyFailure(server, m, ServerError::NoSpace);
    return;
  }
  m->type = styx::Rwrite;
  m->count = taken < offered ? taken : offered;
  sendReply(server, m);
}

}  // namespace orlop
