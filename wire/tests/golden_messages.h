// One hand-written wire form for every message type, shared by the golden
// and the malformed-frame tests.
#pragma once

#include <string>
#include <vector>

#include "wire/styx.h"
#include "wire/tests/wire_test_util.h"

struct GoldenMessage {
  std::string name;
  styx::StyxMessage (*make)();
  Bytes wire;  // the whole message as a receiver sees it (Rread with its data)
};

const std::vector<GoldenMessage>& goldenMessages();
