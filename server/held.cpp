// Held reads: records from the server's allocator (the firmware's pool),
// one list per server, bounded by its heldLimit.
#include <new>

#include "server/alloc.h"
#include "server/orlop/internal.h"

namespace orlop {
namespace {

// Stands in for a heldLimit of 0, so 0 does not turn holding off.
constexpr uint16_t DEFAULT_HELD_LIMIT = 8;

uint16_t heldLimitOf(const StyxServer* server) {
  return server->heldLimit != 0 ? server->heldLimit : DEFAULT_HELD_LIMIT;
}

// Returns the link that points at the record, not the record, so that take can unlink the head and
// later records alike.
HeldRead** findLink(StyxServer* server, uint32_t ticket) {
  for (HeldRead** link = &server->held; *link != nullptr; link = &(*link)->next) {
    if ((*link)->ticket == ticket) return link;
  }
  return nullptr;
}

// Unlinks the record; the caller answers or cancels it, then frees it.
HeldRead* take(StyxServer* server, HeldRead** link) {
  HeldRead* h = *link;
  *link = h->next;
  --server->heldCount;
  return h;
}

// Ends a read that gets no data. The record is already unlinked when the hook runs, so looking up
// its ticket from there finds nothing.
void cancel(HeldRead* h) {
  if (h->cancel != nullptr) h->cancel(h->fid, h->ticket, h->context);
  releaseMemory(h);
}

}  // namespace

// For use inside a read handler, as handleRead sets fid->request only for that call. Once the tag
// and count are saved, request is cleared, which tells handleRead not to answer. A failure leaves
// request in place, so the handler can return the error for handleRead to send.
int holdRead(StyxFid* fid, uint32_t* ticket, HeldCancel cancelHook, void* context) {
  if (fid == nullptr || fid->request == nullptr || ticket == nullptr) return handlerError(ServerError::Io);
  StyxServer* server = fid->server;
  if (server->heldCount >= heldLimitOf(server)) return handlerError(ServerError::Busy);
  void* block = allocZeroed(sizeof(HeldRead));
  if (block == nullptr) return handlerError(ServerError::NoMemory);
  auto* h = new (block) HeldRead{};
  // Tickets are not reused soon, so a stale one finds nothing.
  if (++server->lastTicket == 0) ++server->lastTicket;
  h->ticket = server->lastTicket;
  h->fid = fid;
  h->cancel = cancelHook;
  h->context = context;
  h->tag = fid->request->tag;
  h->count = static_cast<uint16_t>(fid->request->count);
  // Oldest first, so reads waiting on one fid are answered in the order sent.
  HeldRead** tail = &server->held;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = h;
  ++server->heldCount;
  // The request record dies with the handler's call; the reply is rebuilt.
  fid->request = nullptr;
  *ticket = h->ticket;
  return READ_HELD;
}

// Ticket 0 is never issued, since holdRead steps over it when the counter wraps, so it can stand
// for no read.
StyxFid* heldFid(StyxServer* server, uint32_t ticket, uint16_t* count) {
  if (server == nullptr || ticket == 0) return nullptr;
  HeldRead** link = findLink(server, ticket);
  if (link == nullptr) return nullptr;
  if (count != nullptr) *count = (*link)->count;
  return (*link)->fid;
}

bool firstHeldTag(const StyxServer* server, uint16_t* tag) {
  if (server == nullptr || server->held == nullptr) return false;
  if (tag != nullptr) *tag = server->held->tag;
  return true;
}

// Sends no more than the client asked for: 600 bytes offered to a read of 512 go out as 512. Null
// data gives an empty Rread. The cancel hook is not run, since this is the normal end of a held
// read; -3 means that the ticket names none.
int answerHeld(StyxServer* server, uint32_t ticket, uint16_t length, const uint8_t* data) {
  if (server == nullptr || ticket == 0) return -3;
  HeldRead** link = findLink(server, ticket);
  if (link == nullptr) return -3;
  HeldRead* h = take(server, link);
  StyxMessage m;
  m.type = styx::Rread;
  m.tag = h->tag;
  if (data == nullptr) length = 0;
  m.count = length < h->count ? length : h->count;
  m.data = m.count > 0 ? data : nullptr;
  releaseMemory(h);
  sendReply(server, &m);
  return 0;
}

int refuseHeld(StyxServer* server, uint32_t ticket, const char* text) {
  if (server == nullptr || ticket == 0) return -3;
  HeldRead** link = findLink(server, ticket);
  if (link == nullptr) return -3;
  HeldRead* h = take(server, link);
  StyxMessage m;
  m.tag = h->tag;
  releaseMemory(h);
  replyError(server, &m, text != nullptr ? text : errorText(server, ServerError::Io));
  return 0;
}

// False is an ordinary result: the read may have been answered before the flush came.
bool flushHeld(StyxServer* server, uint16_t tag) {
  for (HeldRead** link = &server->held; *link != nullptr; link = &(*link)->next) {
    if ((*link)->tag == tag) {
      cancel(take(server, link));
      return true;
    }
  }
  return false;
}

// A null fid selects all the server's held reads. A null text leaves out the replies, but the
// cancel hooks still run.
void endHeld(StyxServer* server, StyxFid* fid, const char* text) {
  if (server == nullptr) return;
  HeldRead** link = &server->held;
  while (*link != nullptr) {
    if (fid != nullptr && (*link)->fid != fid) {
      link = &(*link)->next;
      continue;
    }
    // Taking the record makes *link name the next one, so link itself moves on only past records
    // that stay.
    HeldRead* h = take(server, link);
    if (text != nullptr) {
      StyxMessage m;
      m.tag = h->tag;
      replyError(server, &m, text);
    }
    cancel(h);
  }
}

}  // namespace orlop
