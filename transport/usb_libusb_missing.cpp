// Built when libusb-1.0 was not found: USBConnection then has no bus to
// search and says so.
#include "transport/usb_backend.h"

std::unique_ptr<USBBackend> makeLibusbBackend() { return nullptr; }
