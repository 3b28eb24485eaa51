#include "device.h"

namespace {

Lamp& lampOf(void* context) { return *static_cast<Lamp*>(context); }

int getOn(void* context) { return lampOf(context).on; }
void setOn(void* context, int on) { lampOf(context).on = on; }

uint32_t getBrightness(void* context) { return lampOf(context).brightness; }
// Out-of-range values are held to the range rather than refused.
void setBrightness(void* context, uint32_t percent) {
  lampOf(context).brightness = percent > 100 ? 100 : percent;
}

}  // namespace

bool buildLamp(orlop::StyxServer* server, Lamp* lamp) {
  return orlop::createTextFile(server, nullptr, "version", "lamp 1.0") != nullptr &&
         orlop::createBoolFile(server, nullptr, "led", getOn, setOn, lamp) != nullptr &&
         orlop::createUnsignedFile(server, nullptr, "brightness", getBrightness, setBrightness, 0,
                                   lamp) != nullptr;
}
