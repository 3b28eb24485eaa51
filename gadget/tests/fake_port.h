// An EndpointPort that records what the carrier asks of it; the tests
// finish the transfers themselves.
#pragma once

#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "gadget/carrier.h"

struct FakePort : gadget::EndpointPort {
  uint16_t packet = 64;
  std::deque<int> submitResults;  // none left: success
  std::vector<std::string> calls;
  std::vector<uint8_t> written;   // the last write's bytes
  size_t readLength = 0;          // the last read's length

  uint16_t packetSize() override { return packet; }
  int submitRead(size_t length) override {
    calls.push_back("read " + std::to_string(length));
    readLength = length;
    return next();
  }
  int submitWrite(const uint8_t* data, size_t length) override {
    calls.push_back("write " + std::to_string(length));
    written.assign(data, data + length);
    return next();
  }
  void cancel() override { calls.push_back("cancel"); }
  void stallSetup(bool deviceToHost) override {
    calls.push_back(deviceToHost ? "stall in" : "stall out");
  }
  std::vector<std::string> take() {
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }

 private:
  int next() {
    if (submitResults.empty()) return 0;
    const int result = submitResults.front();
    submitResults.pop_front();
    return result;
  }
};
