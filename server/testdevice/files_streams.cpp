/*
 * Offers a byte stream in each direction and a running CRC-32 for each. Bytes written are added to
 * dataInCrc and not kept; bytes read are generated on the spot and added to dataOutCrc. Two more
 * files show these checksums as text, so a client can compare them with its own. The checksums
 * belong to one device, while the generator behind mwcFill is shared by all.
 */
#include <cstdio>

#include "server/alloc.h"
#include "server/testdevice/files.h"
#include "server/testdevice/testdevice.h"

namespace orlop {
namespace testdevice {
namespace {

// Feeding the last result back in continues the checksum, so writing "ab" and then "c" gives the
// same value as writing "abc" at once. The count is left as it came, since no byte is refused.
int dataInWrite(StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t) {
  DeviceState* device = deviceOf(fid);
  if (device == nullptr) return -1;
  // crc32Update restarts on null data, which an empty write may carry.
  if (*count > 0 && data != nullptr) device->dataInCrc = crc32Update(device->dataInCrc, data, *count);
  return 0;
}

// The offset is not used: the stream never ends and every read is fresh.
int dataOutRead(StyxFid* fid, uint16_t count, uint32_t) {
  DeviceState* device = deviceOf(fid);
  if (device == nullptr) return -1;
  if (count == 0) return replyRead(fid, 0, nullptr);
  // A count can reach 65535, so the bytes come from the allocator and not the stack. They are
  // released after the reply, whatever its result.
  uint8_t* bytes = static_cast<uint8_t*>(allocZeroed(count));
  if (bytes == nullptr) return -1;
  mwcFill(bytes, count);
  // The checksum moves on before the reply is sent, so it includes these bytes even when replyRead
  // fails.
  device->dataOutCrc = crc32Update(device->dataOutCrc, bytes, count);
  int result = replyRead(fid, count, bytes);
  releaseMemory(bytes);
  return result;
}

// Eight hexadecimal digits and their terminating zero byte are served; the
// reported length leaves the zero out.
constexpr uint32_t CRC_TEXT_LENGTH = 8;

int crcTextRead(StyxFid* fid, uint16_t count, uint32_t offset, uint32_t crc) {
  if (count == 0) return replyRead(fid, 0, nullptr);
  char text[CRC_TEXT_LENGTH + 1];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(crc));
  // The window spans all nine bytes: offset 6 with count 10 sends two digits and the zero. The
  // text is made anew for each read, so one fetched in pieces can mix two values if the stream
  // moves on in between.
  uint16_t n = readWindow(sizeof text, offset, count);
  return replyRead(fid, n, n ? reinterpret_cast<const uint8_t*>(text) + offset : nullptr);
}

int dataInCrcRead(StyxFid* fid, uint16_t count, uint32_t offset) {
  DeviceState* device = deviceOf(fid);
  if (device == nullptr) return -1;
  return crcTextRead(fid, count, offset, device->dataInCrc);
}

int dataOutCrcRead(StyxFid* fid, uint16_t count, uint32_t offset) {
  DeviceState* device = deviceOf(fid);
  if (device == nullptr) return -1;
  return crcTextRead(fid, count, offset, device->dataOutCrc);
}

uint32_t crcTextLength(StyxNode*) { return CRC_TEXT_LENGTH; }

}  // namespace

const NodeHandlers DATA_IN_HANDLERS = {nullptr, dataInWrite, nullptr, nullptr, nullptr, nullptr};
const NodeHandlers DATA_IN_CRC_HANDLERS = {dataInCrcRead, nullptr,       nullptr,
                                           nullptr,       crcTextLength, nullptr};
const NodeHandlers DATA_OUT_HANDLERS = {dataOutRead, nullptr, nullptr, nullptr, nullptr, nullptr};
const NodeHandlers DATA_OUT_CRC_HANDLERS = {dataOutCrcRead, nullptr,       nullptr,
                                            nullptr,        crcTextLength, nullptr};

}  // namespace testdevice
}  // namespace orlop
