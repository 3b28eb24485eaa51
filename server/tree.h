// Tree helpers shared inside the server: node tests and the building blocks
// of the server's life cycle.
#pragma once

#include "server/orlop/internal.h"

namespace orlop {

inline bool isDirectoryNode(const StyxNode* node) {
  return (node->entry.qid.type & styx::QTDIR) != 0;
}

// The length directory entries and Rstat report: 0 without a length handler.
inline uint32_t nodeLength(StyxNode* node) {
  return node->handlers.length != nullptr ? node->handlers.length(node) : 0;
}

// The root directory "/", taking the next path; null when memory runs out.
StyxNode* createRootNode(StyxServer* server);

// Frees every node of the index, and each aux block the node owns.
void releaseTree(StyxServer* server);

}  // namespace orlop
