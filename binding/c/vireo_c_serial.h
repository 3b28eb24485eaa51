/* Serial lines for the C-callable interface: a connection to a device that
 * serves Styx on a tty, a USB CDC-ACM port or a pseudo-terminal. The
 * conventions of vireo_c.h hold: NULL on failure, the reason in
 * vireo_last_error. */
#ifndef VIREO_C_SERIAL_H
#define VIREO_C_SERIAL_H

#include "binding/c/vireo_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens path in raw mode at baud (0 means 115200), waits for the line to go
 * quiet and negotiates the message size. timeout_ms bounds every wait for
 * the device; 0 or less means the default of 10 s. */
VIREO_API vireo_connection* vireo_serial_connection_new(const char* path, unsigned baud,
                                                        int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
