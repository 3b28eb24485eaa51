#include "device.h"

#include <cstdio>

namespace {

Lamp& lampOf(void* context) { return *static_cast<Lamp*>(context); }

// Readers who fall behind are told how many lines they lost, so a lost post
// needs no handling here.
void tell(Lamp& lamp, const char* what, unsigned long value) {
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%s %lu\n", what, value);
  if (n > 0) orlop::postEvent(lamp.events, reinterpret_cast<const uint8_t*>(line), static_cast<uint16_t>(n));
}

int getOn(void* context) { return lampOf(context).on; }
void setOn(void* context, int on) {
  lampOf(context).on = on;
  tell(lampOf(context), "led", static_cast<unsigned long>(on));
}

uint32_t getBrightness(void* context) { return lampOf(context).brightness; }
// Out-of-range values are held to the range rather than refused.
void setBrightness(void* context, uint32_t percent) {
  lampOf(context).brightness = percent > 100 ? 100 : percent;
  tell(lampOf(context), "brightness", lampOf(context).brightness);
}

}  // namespace

bool buildLamp(orlop::StyxServer* server, Lamp* lamp) {
  // Depth 4 of lines up to 32 bytes: 128 bytes, one ring for every reader.
  lamp->events = orlop::createEventsFile(server, nullptr, "events", 4, 32);
  return lamp->events != nullptr &&
         orlop::createTextFile(server, nullptr, "version", "lamp 1.0") != nullptr &&
         orlop::createBoolFile(server, nullptr, "led", getOn, setOn, lamp) != nullptr &&
         orlop::createUnsignedFile(server, nullptr, "brightness", getBrightness, setBrightness, 0,
                                   lamp) != nullptr;
}
