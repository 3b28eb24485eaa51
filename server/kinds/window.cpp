/*
 * Cuts a read to the bytes left: length 10, offset 8, count 5 gives 2.
 */
#include "server/orlop/file_kinds.h"

namespace orlop {

uint16_t readWindow(uint32_t length, uint32_t offset, uint16_t count) {
  if (count == 0 || offset >= length) return 0;
  // offset is below length here, so the unsigned subtraction cannot wrap.
  const uint32_t left = length - offset;
  return left < count ? static_cast<uint16_t>(left) : count;
}

}  // namespace orlop
