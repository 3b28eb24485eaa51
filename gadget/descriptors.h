// What the carrier writes to a FunctionFS ep0 before anything else: one
// vendor-class interface with a bulk IN and a bulk OUT endpoint, at full
// and at high speed, and its name in US English. The endpoints appear as
// ep1 (IN) and ep2 (OUT), in the order given here; the controller chooses
// their addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gadget {

constexpr uint16_t kFullSpeedPacket = 64;
constexpr uint16_t kHighSpeedPacket = 512;

std::vector<uint8_t> functionFsDescriptors();
// interfaceName must not hold a zero byte.
std::vector<uint8_t> functionFsStrings(const std::string& interfaceName);

}  // namespace gadget
