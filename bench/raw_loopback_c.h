/* The C ping-pong and stream; a NULL path means TCP on 127.0.0.1. */
#ifndef RAW_LOOPBACK_C_H
#define RAW_LOOPBACK_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Median seconds of one round trip of 16 bytes each way; -1 on failure. */
double raw_ping_pong_seconds(const char* path, int rounds);
/* Bytes per second of a one-way stream of 64 KiB writes; -1 on failure. */
double raw_stream_bytes_per_second(const char* path, size_t total);

#ifdef __cplusplus
}
#endif

#endif
