// The platform of a hosted build: threads may share a process.
#include <cstdio>
#include <mutex>

#include "server/platform.h"

namespace orlop {
namespace {

std::mutex processLock;

}  // namespace

void platformLock() { processLock.lock(); }
void platformUnlock() { processLock.unlock(); }

void platformTrace(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

}  // namespace orlop
