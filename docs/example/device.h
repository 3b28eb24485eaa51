// A small device: a LED that can be switched, a brightness, a fixed
// version text and an events file that tells every reader each change. Its state is one object, reached by the files' getters and
// setters through their context, so a program can hold several devices.
#pragma once

#include <cstdint>

#include "server/orlop.h"

struct Lamp {
  int on = 0;
  uint32_t brightness = 50;  // percent
  orlop::StyxNode* events = nullptr;
};

// Builds the tree into server: "/version", "/led", "/brightness" and
// "/events", which gets one line per change ("led 1", "brightness 80").
// False when memory runs out.
bool buildLamp(orlop::StyxServer* server, Lamp* lamp);
