// The few things orlop needs from the platform it runs on. A host build
// links platform/host.cpp (a mutex, the process's standard output); a
// firmware that leaves that out (ORLOP_HOST_PLATFORM=OFF) supplies these
// three functions itself, usually with an empty lock when it serves from a
// single thread.
#pragma once

namespace orlop {

// One process-wide lock over state that servers on several threads share.
// Not recursive; held only for short, non-nesting sections.
void platformLock();
void platformUnlock();

// One line of trace for whoever watches the device's console; the text
// ends with its line end.
void platformTrace(const char* line);

class PlatformGuard {
 public:
  PlatformGuard() { platformLock(); }
  ~PlatformGuard() { platformUnlock(); }
  PlatformGuard(const PlatformGuard&) = delete;
  PlatformGuard& operator=(const PlatformGuard&) = delete;
};

}  // namespace orlop
