/* A connection's device mounted as a directory of the host, through FUSE. */
#ifndef VIREO_C_MOUNT_H
#define VIREO_C_MOUNT_H

#include <stddef.h>

#include "binding/c/vireo_c.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vireo_mount vireo_mount;

/* The errno for a failure's text; 0 or less gives EIO. Called from the
   mount's threads, with no lock of the library held. */
typedef int (*vireo_errno_of)(const char* message, void* context);

typedef struct vireo_mount_options {
  int read_only;
  int allow_other;
  int owners_as_served;   /* else every file is the mounting user's */
  double attr_timeout;    /* seconds; below 0 for the default (1) */
  const char* const* fuse_options; /* further -o options */
  size_t fuse_option_count;
  vireo_errno_of errno_of; /* may be null */
  void* errno_context;
} vireo_mount_options;

/* 1 when the library was built with FUSE. */
int vireo_mount_available(void);
/* Mounts the device of connection at path and serves it from threads of
   its own; null with the last error set on failure. */
vireo_mount* vireo_mount_new(vireo_connection* connection, const char* path,
                             const vireo_mount_options* options);
/* Waits up to timeout seconds (for ever when negative); 1 once unmounted. */
int vireo_mount_wait(vireo_mount* mount, double timeout);
int vireo_mount_mounted(const vireo_mount* mount);
const char* vireo_mount_path(const vireo_mount* mount);
/* Unmounts (idempotent) and waits for the serving threads. */
void vireo_mount_unmount(vireo_mount* mount);
/* Unmounts if need be and releases the handle. */
void vireo_mount_delete(vireo_mount* mount);

#ifdef __cplusplus
}
#endif

#endif
