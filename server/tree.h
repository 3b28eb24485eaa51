// Tree building blocks used by the server's life cycle.
#pragma once

#include "server/orlop.h"

namespace orlop {

// The root directory "/", taking the next path; null when memory runs out.
StyxNode* createRootNode(StyxServer* server);

// Frees every node of the index, and each aux block the node owns.
void releaseTree(StyxServer* server);

}  // namespace orlop
