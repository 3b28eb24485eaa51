/* Watching a connection from the C-callable interface: a line per message,
 * a pcapng capture and statistics. The conventions of vireo_c.h hold: -1
 * on failure, the reason in vireo_last_error. */
#ifndef VIREO_C_TAP_H
#define VIREO_C_TAP_H

#include <stddef.h>
#include <stdint.h>

#include "binding/c/vireo_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called with each message's line (no newline, not terminated) while the
 * connection's lock is held: it must not use the connection. */
typedef void (*vireo_trace_sink)(void* context, const char* line, size_t length);

/* Sends every message from now on to sink; release(context), when not
 * NULL, is called once the sink is replaced or the connection goes. A NULL
 * sink stops. */
VIREO_API int vireo_connection_trace(vireo_connection* connection, vireo_trace_sink sink,
                                     void* context, void (*release)(void* context));

/* Writes every message from now on to a new pcapng file at path; NULL
 * stops and closes the file. */
VIREO_API int vireo_connection_capture(vireo_connection* connection, const char* path);

typedef struct vireo_stats {
  uint64_t requests, replies, bytes_sent, bytes_received, errors;
  uint32_t max_in_flight;
  /* Round trips in seconds; 0 before the first reply. */
  double rtt_min, rtt_p50, rtt_p90, rtt_p99, rtt_max;
} vireo_stats;

/* The counts since the connection was first watched (a trace, a capture or
 * an earlier call to this); the first call starts them. */
VIREO_API int vireo_connection_stats(vireo_connection* connection, vireo_stats* out);

#ifdef __cplusplus
}
#endif

#endif
