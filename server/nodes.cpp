/*
 * Builds and frees the served tree and decides which opens its nodes permit. createNode checks its
 * arguments and hands over to makeNode, which links each node twice: into its parent's child list,
 * for lookup by name, and into a bucket of server->index chosen by path. releaseTree frees through
 * the buckets alone, so a node missing from the index would leak. The root has to be in place
 * before createNode will add anything.
 */
#include <cstring>
#include <new>

#include "server/alloc.h"
#include "server/orlop/internal.h"
#include "server/tree.h"

namespace orlop {
namespace {

constexpr uint16_t ENTRY_TYPE = 0x58;
constexpr uint16_t ENTRY_DEV = 0x78;
constexpr uint32_t DIRECTORY_MODE = styx::DMDIR | 0555;

const NodeHandlers directoryHandlers = {dirRead, nullptr, dirOpen, nullptr, nullptr, nullptr};

bool holdsChild(const StyxNode* parent, const char* name) {
  for (const StyxNode* c = parent->firstChild; c != nullptr; c = c->nextSibling) {
    if (std::strcmp(c->entry.name, name) == 0) return true;
  }
  return false;
}

// The scan stops one past the limit, so an overlong name is never read to its end; a name of
// exactly MAX_NAME_LENGTH passes.
bool listable(const char* name) {
  size_t n = 0;
  while (n <= MAX_NAME_LENGTH && name[n] != '\0') ++n;
  return n <= MAX_NAME_LENGTH;
}

uint32_t fileMode(const NodeHandlers& h) {
  uint32_t mode = 0;
  if (h.read != nullptr) mode |= 0444;
  if (h.write != nullptr) mode |= 0222;
  return mode;
}

StyxNode* makeNode(StyxServer* server, StyxNode* parent, bool isDirectory, const char* name,
                   const NodeHandlers* handlers, void* aux) {
  // The path is used up even when the creation fails, so paths stay a plain
  // creation count.
  const uint32_t path = server->nextPath++;
  if (parent != nullptr && holdsChild(parent, name)) return nullptr;
  void* block = allocZeroed(sizeof(StyxNode));
  if (block == nullptr) return nullptr;
  auto* node = new (block) StyxNode{};
  node->aux = aux;
  if (handlers != nullptr) node->handlers = *handlers;
  node->entry.type = ENTRY_TYPE;
  node->entry.dev = ENTRY_DEV;
  node->entry.qid.path = path;
  node->entry.qid.version = 0;
  node->entry.qid.type = isDirectory ? styx::QTDIR : 0;
  // fileMode looks at the node's own copy of the handlers, so the table must be copied before this
  // line.
  node->entry.mode = isDirectory ? DIRECTORY_MODE : fileMode(node->handlers);
  node->entry.name = name;
  node->parent = parent;

  // With 32 buckets, paths 1 and 33 share bucket 1 and are chained through indexLink.
  StyxNode** bucket = &server->index[path % INDEX_BUCKETS];
  node->indexLink = *bucket;
  *bucket = node;
  if (parent != nullptr) {
    node->nextSibling = parent->firstChild;
    parent->firstChild = node;
  }
  return node;
}

}  // namespace

StyxNode* createNode(StyxServer* server, StyxNode* parent, bool isDirectory, const char* name,
                     const NodeHandlers* handlers, void* aux) {
  if (server == nullptr || server->root == nullptr) return nullptr;
  if (parent == nullptr) parent = server->root;
  // Names are path elements: an empty one could never be walked to, and a
  // long one never listed.
  if (name == nullptr || name[0] == '\0' || !listable(name) || !isDirectoryNode(parent)) {
    // makeNode is not reached, so the path this attempt uses up is counted here.
    ++server->nextPath;
    return nullptr;
  }
  return makeNode(server, parent, isDirectory, name, handlers, aux);
}

StyxNode* createDirectory(StyxServer* server, StyxNode* parent, const char* name) {
  return createNode(server, parent, true, name, &directoryHandlers, nullptr);
}

// Goes straight to makeNode because createNode refuses a server without a root. The node is only
// returned: server->root is left for the caller to set.
StyxNode* createRootNode(StyxServer* server) {
  return makeNode(server, nullptr, true, "/", &directoryHandlers, nullptr);
}

void releaseTree(StyxServer* server) {
  for (StyxNode*& bucket : server->index) {
    StyxNode* node = bucket;
    bucket = nullptr;
    while (node != nullptr) {
      // The link is read before the node holding it is released.
      StyxNode* next = node->indexLink;
      if (node->ownsAux) releaseMemory(node->aux);
      releaseMemory(node);
      node = next;
    }
  }
  server->root = nullptr;
}

int openPermitted(const StyxNode* node, uint8_t mode) {
  if (node == nullptr) return 0;
  // Indexed by the low two bits of mode, with 4 for read, 2 for write and 1 for execute. Opening a
  // read-only file for both needs 6 but is granted 4, so it is refused.
  static const uint32_t needByAccess[4] = {4, 2, 6, 1};
  uint32_t needed = needByAccess[mode & 3];
  if ((mode & styx::OTRUNC) != 0) needed |= 2;
  uint32_t granted;
  if (isDirectoryNode(node)) {
    // Read and search, never write, so handleOpen's check of the parent refuses remove-on-close
    // for any node that has one.
    granted = 5;
  } else {
    granted = node->entry.mode & 7;
    // A permission bit counts only while the handler behind it exists.
    if (node->handlers.read == nullptr) granted &= ~4u;
    if (node->handlers.write == nullptr) granted &= ~2u;
  }
  return (needed & granted) == needed ? 1 : 0;
}

}  // namespace orlop
