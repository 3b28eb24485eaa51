/*
 * Holds the one set of values behind the test devices' files, with the getters and setters their
 * file kinds call. Each accessor holds the platform lock for a single load or store, so a get
 * followed by a set is not one atomic step.
 */
#include "server/testdevice/shared_values.h"

#include "server/platform.h"

namespace orlop {
namespace testdevice {

SharedValues sharedValues;

namespace {
using Guard = PlatformGuard;
}  // namespace

int getBoolean() {
  Guard guard;
  // The result is copied before the guard's destructor gives up the lock.
  return sharedValues.boolean;
}

void setBoolean(int value) {
  Guard guard;
  sharedValues.boolean = value;
}

int32_t getSigned() {
  Guard guard;
  return sharedValues.signedValue;
}

void setSigned(int32_t value) {
  Guard guard;
  sharedValues.signedValue = value;
}

uint32_t getUnsigned() {
  Guard guard;
  return sharedValues.unsignedValue;
}

void setUnsigned(uint32_t value) {
  Guard guard;
  sharedValues.unsignedValue = value;
}

uint32_t getHex() {
  Guard guard;
  return sharedValues.hexValue;
}

void setHex(uint32_t value) {
  Guard guard;
  sharedValues.hexValue = value;
}

int getEnumIndex() {
  Guard guard;
  return sharedValues.enumIndex;
}

// Numbers outside the name table are kept as they are; the file shows them
// as plain numbers.
void setEnumIndex(uint32_t index) {
  Guard guard;
  // Index 7 is stored as 7, for example, though neither name table reaches that far.
  sharedValues.enumIndex = static_cast<int>(index);
}

float getFloat() {
  Guard guard;
  return sharedValues.floatValue;
}

void setFloat(float value) {
  Guard guard;
  sharedValues.floatValue = value;
}

}  // namespace testdevice
}  // namespace orlop
