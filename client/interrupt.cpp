// The process's interruption check, asked between messages.
#include <atomic>
#include <forward_list>
#include <mutex>

#include "client/stopping.h"
#include "client/vireo.h"

namespace vireo {
namespace {

struct Check {
  InterruptCheck check;
  void* context;
};

// Replaced whole, so a reader never pairs one check with another's context.
// Checks once set are kept, since a thread may still be asking one.
std::atomic<const Check*> current{nullptr};
std::mutex keptLock;
std::forward_list<Check> kept;

}  // namespace

void setInterruptCheck(InterruptCheck check, void* context) {
  if (check == nullptr) {
    current.store(nullptr);
    return;
  }
  std::lock_guard<std::mutex> hold(keptLock);
  kept.push_front(Check{check, context});
  current.store(&kept.front());
}

bool interruptCheckSet() { return current.load(std::memory_order_acquire) != nullptr; }

bool interruptRequested() {
  const Check* c = current.load(std::memory_order_acquire);
  return c != nullptr && c->check(c->context) != 0;
}

void checkInterrupt() {
  const Check* c = current.load(std::memory_order_acquire);
  if (c != nullptr && c->check(c->context) != 0) throw Error("interrupted", -1);
}

}  // namespace vireo
