/*
 * Turns a request's own record into its reply and passes it to the server's sink. The helpers
 * overwrite the type and the fields the reply needs, then sendReply packs the record on the stack
 * or, when it is larger, in an allocated buffer. Error texts come from the server's table, unless
 * a handler left its own through refuseRequest, which refusalOr uses once.
 */
#include "server/alloc.h"
#include "server/orlop/internal.h"
#include "server/requests.h"

namespace orlop {
namespace {

// The library's "Out of memory" Rerror takes 7 header bytes, 2 for the text's length and 13 of
// text: 22, within this limit.
constexpr uint16_t STACK_REPLY = 32;

void deliver(StyxServer* server, uint16_t headLength, const uint8_t* head, const StyxMessage& m) {
  if (server->sink == nullptr) return;
  if (m.type == styx::Rread && m.count > 0) {
    // Read data goes out as a second piece straight from the handler's memory, which must stay
    // valid until the sink returns.
    server->sink(server, headLength, head, static_cast<uint16_t>(m.count), m.data);
  } else {
    server->sink(server, headLength, head, 0, nullptr);
  }
}

}  // namespace

int sendReply(StyxServer* server, StyxMessage* reply) {
  if (server == nullptr || reply == nullptr) return -1;
  const uint16_t size = styx::messageSize(*reply);
  if (size == 0) return -1;
  if (size <= STACK_REPLY) {
    uint8_t buf[STACK_REPLY];
    if (styx::packMessage(*reply, buf, sizeof buf) != size) return -1;
    deliver(server, size, buf, *reply);
    return 0;
  }
  auto* buf = static_cast<uint8_t*>(allocZeroed(size));
  if (buf == nullptr) {
    // The short Rerror fits the stack buffer, so the client still hears why.
    replyFailure(server, reply, ServerError::NoMemory);
    // Counts as answered: handleStat sends an Rerror on any other result, which would be a second
    // reply.
    return 0;
  }
  int result = -1;
  if (styx::packMessage(*reply, buf, size) == size) {
    deliver(server, size, buf, *reply);
    result = 0;
  }
  releaseMemory(buf);
  return result;
}

void replyError(StyxServer* server, StyxMessage* request, const char* text) {
  if (request == nullptr) return;
  request->type = styx::Rerror;
  request->ename = text;
  sendReply(server, request);
}

// Only the pointer is kept, so text must live until refusalOr takes it.
void refuseRequest(StyxServer* server, const char* text) {
  if (server != nullptr) server->refusal = text;
}

const char* refusalOr(StyxServer* server, ServerError key) {
  const char* text = server->refusal != nullptr ? server->refusal : errorText(server, key);
  server->refusal = nullptr;
  return text;
}

void replyFailure(StyxServer* server, StyxMessage* request, ServerError key) {
  replyError(server, request, errorText(server, key));
}

void replyEmpty(StyxServer* server, StyxMessage* m, uint8_t type) {
  m->type = type;
  sendReply(server, m);
}

int replyRead(StyxFid* fid, uint16_t length, const uint8_t* data) {
  if (fid == nullptr || fid->request == nullptr) return -3;
  StyxMessage* m = fid->request;
  // One answer per request: a second call finds nothing pending.
  fid->request = nullptr;
  if (data == nullptr) length = 0;
  const uint32_t asked = m->count;
  m->type = styx::Rread;
  // Cut to the count asked for: 300 bytes offered against 100 send 100, while 40 send 40.
  m->count = length < asked ? length : asked;
  m->data = m->count > 0 ? data : nullptr;
  sendReply(fid->server, m);
  return 0;
}

}  // namespace orlop
