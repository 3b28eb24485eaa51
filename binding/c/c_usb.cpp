// The listing of the USB bus.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "binding/c/handles.h"
#include "transport/usb_devices.h"

namespace {

// Cuts at the field's end rather than run over it; the texts are short.
template <size_t N>
void copyText(char (&field)[N], const std::string& text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

extern "C" long vireo_usb_list(vireo_usb_device** devices) {
  if (devices == nullptr) return -1;
  return vireo_c::guarded(-1L, [&] {
    const std::vector<USBDeviceInfo> found = listUSBDevices();
    // One element at least, so that an empty bus is not a failed allocation.
    auto* out = static_cast<vireo_usb_device*>(
        std::calloc(found.empty() ? 1 : found.size(), sizeof(vireo_usb_device)));
    if (out == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < found.size(); ++i) {
      out[i].vendor = found[i].vendorId;
      out[i].product = found[i].productId;
      out[i].bus = found[i].bus;
      out[i].address = found[i].address;
      out[i].can_open = found[i].canOpen ? 1 : 0;
      copyText(out[i].serial, found[i].serial);
      copyText(out[i].problem, found[i].problem);
    }
    *devices = out;
    return static_cast<long>(found.size());
  });
}
