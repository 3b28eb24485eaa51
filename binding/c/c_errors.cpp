// The calling thread's last error.
#include "binding/c/handles.h"

extern "C" {

// The code is optional. The text belongs to the library, so copy it before a later failure on this
// thread can replace it.
const char* vireo_last_error(int* code) {
  const vireo::Error& last = vireo::lastError();
  if (code != nullptr) *code = last.code();
  return last.message().c_str();
}

int vireo_out_of_memory(void) { return vireo_c::ranOutOfMemory ? 1 : 0; }

void vireo_set_interrupt_check(vireo_interrupt_check check, void* context) {
  vireo::setInterruptCheck(check, context);
}

}  // extern "C"
