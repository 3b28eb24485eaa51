// Values shared by every test device of the process. Devices may be served
// from different threads, so every access holds the platform lock.
#pragma once

#include <cstdint>

namespace orlop {
namespace testdevice {

constexpr int STRING_CAPACITY = 64;

struct SharedValues {
  int32_t counter = 0;
  uint8_t string[STRING_CAPACITY] = {};
  uint8_t stringLength = 0;
  int boolean = 0;
  int32_t signedValue = 0;
  uint32_t unsignedValue = 0;
  uint32_t hexValue = 0;     // behind all six u32hex files
  int enumIndex = 0;         // behind "enum" and "enumstr"
  float floatValue = 0.0f;
  uint32_t mwcZ = 362436069u;  // Marsaglia's default seeds
  uint32_t mwcW = 521288629u;
};

extern SharedValues sharedValues;

// Getters and setters for the file kinds over the shared values.
int getBoolean();
void setBoolean(int value);
int32_t getSigned();
void setSigned(int32_t value);
uint32_t getUnsigned();
void setUnsigned(uint32_t value);
uint32_t getHex();
void setHex(uint32_t value);
int getEnumIndex();
void setEnumIndex(uint32_t index);
float getFloat();
void setFloat(float value);

}  // namespace testdevice
}  // namespace orlop
