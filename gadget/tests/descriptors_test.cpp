// The bytes FunctionFS gets on ep0, field by field.
#include <gtest/gtest.h>

#include <vector>

#include "gadget/descriptors.h"

namespace {

TEST(FunctionFsDescriptors, OneVendorInterfaceWithABulkPairAtEachSpeed) {
  const std::vector<uint8_t> expected = {
      3, 0, 0, 0,                     // magic: descriptors, version 2
      66, 0, 0, 0,                    // length
      3, 0, 0, 0,                     // full and high speed descriptors follow
      3, 0, 0, 0,                     // full speed: three descriptors
      3, 0, 0, 0,                     // high speed: three descriptors
      9, 4, 0, 0, 2, 0xFF, 0, 0, 1,   // interface 0, two endpoints, vendor class, string 1
      7, 5, 0x81, 2, 64, 0, 0,        // bulk IN, 64-byte packets
      7, 5, 0x02, 2, 64, 0, 0,        // bulk OUT
      9, 4, 0, 0, 2, 0xFF, 0, 0, 1,
      7, 5, 0x81, 2, 0, 2, 0,         // bulk IN, 512-byte packets
      7, 5, 0x02, 2, 0, 2, 0,
  };
  EXPECT_EQ(gadget::functionFsDescriptors(), expected);
}

TEST(FunctionFsDescriptors, TheInterfaceNameInUsEnglish) {
  const std::vector<uint8_t> expected = {
      2, 0, 0, 0,             // magic: strings
      23, 0, 0, 0,            // length
      1, 0, 0, 0,             // one string
      1, 0, 0, 0,             // in one language
      0x09, 0x04,             // US English
      'S', 't', 'y', 'x', 0,
  };
  EXPECT_EQ(gadget::functionFsStrings("Styx"), expected);
}

}  // namespace
