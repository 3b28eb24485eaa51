// Serial connections behind C handles.
#include "binding/c/vireo_c_serial.h"

#include <memory>

#include "binding/c/handles.h"
#include "transport/serial_connection.h"

extern "C" {

// Makes a serial line into a connection handle: a baud of 0 or a timeout of 0 or less picks the
// default, and a failure while opening is turned into null by guarded.
vireo_connection* vireo_serial_connection_new(const char* path, unsigned baud, int timeout_ms) {
  if (path == nullptr) return nullptr;
  return vireo_c::guarded<vireo_connection*>(nullptr, [&] {
    const uint32_t rate = baud != 0 ? baud : SerialConnection::DEFAULT_BAUD;
    const int timeout = timeout_ms > 0 ? timeout_ms : SerialConnection::DEFAULT_TIMEOUT_MS;
    return vireo_c::adoptConnection(std::make_unique<SerialConnection>(path, rate, timeout));
  });
}

}  // extern "C"
