/*
 * Steps two multiply-with-carry generators once for each byte, under the platform lock for the
 * whole fill, so that every call goes on where the last one ended.
 */
#include "server/platform.h"
#include "server/testdevice/shared_values.h"
#include "server/testdevice/testdevice.h"

namespace orlop {

void mwcFill(uint8_t* buffer, uint16_t count) {
  if (buffer == nullptr) return;
  PlatformGuard guard;
  uint32_t z = testdevice::sharedValues.mwcZ;
  uint32_t w = testdevice::sharedValues.mwcW;
  for (uint16_t i = 0; i < count; ++i) {
    // The low 16 bits are multiplied and the high 16 are the carry added in.
    z = 36969u * (z & 0xFFFFu) + (z >> 16);
    w = 18000u * (w & 0xFFFFu) + (w >> 16);
    buffer[i] = static_cast<uint8_t>((z << 16) + w);
  }
  testdevice::sharedValues.mwcZ = z;
  testdevice::sharedValues.mwcW = w;
}

}  // namespace orlop
