#include "server/testdevice/shared_values.h"

namespace orlop {
namespace testdevice {

std::mutex sharedValuesLock;
SharedValues sharedValues;

namespace {
using Guard = std::lock_guard<std::mutex>;
}  // namespace

int getBoolean() {
  Guard guard(sharedValuesLock);
  return sharedValues.boolean;
}

void setBoolean(int value) {
  Guard guard(sharedValuesLock);
  sharedValues.boolean = value;
}

int32_t getSigned() {
  Guard guard(sharedValuesLock);
  return sharedValues.signedValue;
}

void setSigned(int32_t value) {
  Guard guard(sharedValuesLock);
  sharedValues.signedValue = value;
}

uint32_t getUnsigned() {
  Guard guard(sharedValuesLock);
  return sharedValues.unsignedValue;
}

void setUnsigned(uint32_t value) {
  Guard guard(sharedValuesLock);
  sharedValues.unsignedValue = value;
}

uint32_t getHex() {
  Guard guard(sharedValuesLock);
  return sharedValues.hexValue;
}

void setHex(uint32_t value) {
  Guard guard(sharedValuesLock);
  sharedValues.hexValue = value;
}

int getEnumIndex() {
  Guard guard(sharedValuesLock);
  return sharedValues.enumIndex;
}

// Numbers outside the name table are kept as they are; the file shows them
// as plain numbers.
void setEnumIndex(uint32_t index) {
  Guard guard(sharedValuesLock);
  sharedValues.enumIndex = static_cast<int>(index);
}

float getFloat() {
  Guard guard(sharedValuesLock);
  return sharedValues.floatValue;
}

void setFloat(float value) {
  Guard guard(sharedValuesLock);
  sharedValues.floatValue = value;
}

}  // namespace testdevice
}  // namespace orlop
