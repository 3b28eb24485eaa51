#include "server/testdevice/testdevice.h"

namespace orlop {
namespace {

constexpr uint32_t REFLECTED_POLYNOMIAL = 0xEDB88320u;

struct CrcTable {
  uint32_t entry[256];
};

constexpr CrcTable makeCrcTable() {
  CrcTable table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ REFLECTED_POLYNOMIAL : c >> 1;
    table.entry[i] = c;
  }
  return table;
}

// Built at compile time, so concurrent devices never race to fill it.
constexpr CrcTable CRC_TABLE = makeCrcTable();

}  // namespace

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t count) {
  if (data == nullptr) return 0;
  crc = ~crc;
  for (size_t i = 0; i < count; ++i) crc = CRC_TABLE.entry[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

}  // namespace orlop
