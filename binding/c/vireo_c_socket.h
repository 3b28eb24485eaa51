/* Sockets for the C-callable interface: a connection to a 9P2000 server over
 * TCP or a Unix socket, and a server of the test device. The conventions of
 * vireo_c.h hold: NULL or -1 on failure, the reason in vireo_last_error. */
#ifndef VIREO_C_SOCKET_H
#define VIREO_C_SOCKET_H

#include "binding/c/vireo_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connects to "host:port" or a Unix socket path (any address with a "/") and
 * negotiates the message size. timeout_ms bounds the connect and every later
 * wait for the server; 0 or less means the default of 10 s. */
VIREO_API vireo_connection* vireo_socket_connection_new(const char* address, int timeout_ms);

typedef struct vireo_socket_server vireo_socket_server;

/* Binds and listens on address ("host:port", an empty host being loopback,
 * port 0 a free one; or a socket path). Each connection gets a test device
 * of its own. A connection is closed when nothing moves for idle_timeout_ms
 * (0 or less: never), when a request stays incomplete for frame_timeout_ms
 * (0 or less: 10 s), or when its Tversion is not whole 10 s after its first
 * byte. */
VIREO_API vireo_socket_server* vireo_socket_server_new(const char* address, int idle_timeout_ms,
                                                       int frame_timeout_ms);
/* Settings of a server; a zeroed struct gives every default. */
typedef struct vireo_socket_server_settings {
  int handshake_timeout_ms; /* Tversion due this long after the first byte (0 or less: 10 s) */
  int idle_timeout_ms;      /* nothing moved this long closes (0 or less: never) */
  int frame_timeout_ms;     /* a request half sent this long closes (0 or less: 10 s) */
  size_t max_connections;   /* served at once, later ones closed on arrival (0: 16384) */
  unsigned loops;           /* event loops, each on a thread (0: 1; see also below) */
  int loop_per_core;        /* nonzero: one event loop per core, whatever loops says */
  int trace_messages;       /* nonzero: each message of every session on standard error */
  int keep_stats;           /* nonzero: counts per session, for vireo_socket_server_stats */
  unsigned unix_mode;       /* a socket file's mode (0: 0600, owner only) */
  int unix_group_given;     /* nonzero: the socket file is given unix_group */
  unsigned unix_group;
} vireo_socket_server_settings;

/* vireo_socket_server_new with every setting; settings may be NULL. */
VIREO_API vireo_socket_server* vireo_socket_server_open(
    const char* address, const vireo_socket_server_settings* settings);
/* The address actually bound (the real port); valid until the server is deleted. */
VIREO_API const char* vireo_socket_server_address(const vireo_socket_server* server);
/* Connections open at the moment; 0 for NULL. */
VIREO_API size_t vireo_socket_server_clients(const vireo_socket_server* server);
/* With keep_stats: a line for each open session and one for all since the
 * server was made, as text, written to out (terminated) when it fits in
 * capacity; returns its length, -1 for a server without statistics. Safe
 * from any thread while the server runs. */
VIREO_API long vireo_socket_server_stats(vireo_socket_server* server, char* out,
                                         size_t capacity);
/* Serves on the calling thread until vireo_socket_server_stop: 0 then, -1 if
 * serving failed or the server is already running elsewhere. */
VIREO_API int vireo_socket_server_run(vireo_socket_server* server);
/* Makes run return soon; from any thread or a signal handler. Sticky: a
 * later run returns at once. */
VIREO_API void vireo_socket_server_stop(vireo_socket_server* server);
/* Stops the server, waits until run has returned, closes every connection
 * and frees the handle. */
VIREO_API void vireo_socket_server_delete(vireo_socket_server* server);

#ifdef __cplusplus
}
#endif

#endif
