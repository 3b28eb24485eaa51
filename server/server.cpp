#include "server/orlop/internal.h"
#include "server/tree.h"

namespace orlop {

int serverInit(StyxServer* server, StyxHooks* hooks, ReplySink sink, void* context) {
  if (server == nullptr) return -1;
  serverRelease(server);
  server->hooks = hooks;
  server->sink = sink;
  server->context = context;
  server->msize = serverMaxMessage(server);
  server->root = createRootNode(server);
  return server->root != nullptr ? 0 : -1;
}

uint32_t serverMaxMessage(const StyxServer* server) {
  const uint32_t limit = server->maxMessage;
  if (limit == 0 || limit > styx::MAXMESSAGE) return styx::MAXMESSAGE;
  return limit < MIN_MSIZE ? MIN_MSIZE : limit;
}

void serverRelease(StyxServer* server) {
  if (server == nullptr) return;
  // Held reads are cancelled while the device their hooks tell still lives.
  endHeld(server, nullptr, nullptr);
  // The device goes first: its state may point at nodes of the tree.
  void (*releaseDevice)(StyxServer*) = server->releaseDevice;
  server->releaseDevice = nullptr;
  server->beforeRequest = nullptr;
  if (releaseDevice != nullptr) releaseDevice(server);
  server->device = nullptr;
  fidReleaseAll(server);
  releaseTree(server);
  server->hooks = nullptr;
  server->nextPath = 0;
  server->sink = nullptr;
  server->context = nullptr;
  server->msize = serverMaxMessage(server);
  server->versioned = false;
}

}  // namespace orlop
