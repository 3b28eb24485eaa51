/*
 * Builds the two blobs FunctionFS expects on ep0, descriptors and then strings, as little-endian
 * bytes appended to a vector. Each starts with a magic number and a zero length, which patchLength
 * overwrites once the whole size is known. The interface descriptor refers to its name by index,
 * so the two blobs must agree.
 */
#include "gadget/descriptors.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

namespace gadget {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

// The length field sits at bytes 4 to 7 of both blobs.
void patchLength(std::vector<uint8_t>& out) {
  // Counts the whole blob, header included: the descriptors take 20 + 2 * 23 = 66 bytes, so byte 4
  // becomes 66.
  const uint32_t length = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(length >> (8 * i));
}

void interfaceAndEndpoints(std::vector<uint8_t>& out, uint16_t packetSize) {
  out.insert(out.end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0 /* number */, 0 /* alt */,
                         2 /* endpoints */, USB_CLASS_VENDOR_SPEC, 0, 0, 1 /* iInterface */});
  // Gives addresses 0x81 and 0x02; this order decides which endpoint file is ep1.
  for (uint8_t address : {uint8_t{1 | USB_DIR_IN}, uint8_t{2 | USB_DIR_OUT}}) {
    out.insert(out.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address,
                           USB_ENDPOINT_XFER_BULK});
    put16(out, packetSize);
    out.push_back(0);  // bInterval
  }
}

}  // namespace

std::vector<uint8_t> functionFsDescriptors() {
  std::vector<uint8_t> out;
  put32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  put32(out, 0);
  put32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  // One interface and two endpoints; change it together with interfaceAndEndpoints, or the kernel
  // refuses the blob.
  put32(out, 3);  // descriptors at full speed
  put32(out, 3);  // and at high speed
  interfaceAndEndpoints(out, kFullSpeedPacket);
  interfaceAndEndpoints(out, kHighSpeedPacket);
  patchLength(out);
  return out;
}

std::vector<uint8_t> functionFsStrings(const std::string& interfaceName) {
  std::vector<uint8_t> out;
  put32(out, FUNCTIONFS_STRINGS_MAGIC);
  put32(out, 0);
  put32(out, 1);  // strings per language
  put32(out, 1);  // languages
  put16(out, 0x0409);
  out.insert(out.end(), interfaceName.begin(), interfaceName.end());
  out.push_back(0);
  patchLength(out);
  return out;
}

}  // namespace gadget
