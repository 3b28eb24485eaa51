// A small device: a LED that can be switched, a brightness and a fixed
// version text. Its state is one object, reached by the files' getters and
// setters through their context, so a program can hold several devices.
#pragma once

#include <cstdint>

#include "server/orlop.h"

struct Lamp {
  int on = 0;
  uint32_t brightness = 50;  // percent
};

// Builds the tree into server: "/version", "/led" and "/brightness".
// False when memory runs out.
bool buildLamp(orlop::StyxServer* server, Lamp* lamp);
