/* The mount handles driven from C over the in-process test device: a mount
   read through the file system, a second one refused, the unmount. Without
   FUSE in the build, mounting says what is missing. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "binding/c/vireo_c.h"
#include "binding/c/vireo_c_mount.h"

/* Runs a fixed sequence of checks on one temporary directory and exits with 1 if any failed. A
   failed check is printed and counted here and the run goes on, so one run can report several.
   Where mounting is unavailable only the error text is checked; otherwise the test mounts, reads,
   tries a second mount and unmounts. */
static int failures = 0;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static int lastErrorHas(const char* part) {
  const char* text = vireo_last_error(NULL);
  if (text != NULL && strstr(text, part) != NULL) return 1;
  fprintf(stderr, "  last error is \"%s\", expected it to hold \"%s\"\n", text ? text : "(null)",
          part);
  return 0;
}

/* 22 is EINVAL on Linux; the 0 given for other texts makes the mount answer EIO. */
static int errnoOf(const char* message, void* context) {
  (void)context;
  return strcmp(message, "invalid value") == 0 ? 22 : 0;
}

int main(void) {
  char point[] = "/tmp/wicket-c-mount-XXXXXX";
  if (mkdtemp(point) == NULL) return 1;
  vireo_connection* connection = vireo_local_connection_new();
  CHECK(connection != NULL);
  CHECK(vireo_mount_new(NULL, point, NULL) == NULL);

  vireo_mount_options options;
  memset(&options, 0, sizeof options);
  /* The zeroed field would mean a timeout of 0 seconds; a negative value asks for the default
     instead. */
  options.attr_timeout = -1;
  options.errno_of = errnoOf;
  vireo_mount* mount = vireo_mount_new(connection, point, &options);
  if (!vireo_mount_available()) {
    CHECK(mount == NULL && lastErrorHas("libfuse3"));
  } else {
    CHECK(mount != NULL);
    CHECK(vireo_mount_mounted(mount));
    CHECK(vireo_mount_wait(mount, 0) == 0);
    char path[64], text[32] = {0};
    snprintf(path, sizeof path, "%s/msg", point);
    int fd = open(path, O_RDONLY);
    /* "orlop test" is 10 bytes, and the zeroed array with a limit of 31 leaves the NUL that strcmp
       needs. */
    CHECK(fd >= 0 && read(fd, text, sizeof text - 1) == 10 && strcmp(text, "orlop test") == 0);
    if (fd >= 0) close(fd);
    vireo_connection* other = vireo_local_connection_new();
    CHECK(vireo_mount_new(other, point, NULL) == NULL && lastErrorHas("already a mount point"));
    vireo_connection_delete(other);
    vireo_mount_unmount(mount);
    /* A negative timeout waits without limit, but the finished unmount lets it return at once. */
    CHECK(!vireo_mount_mounted(mount) && vireo_mount_wait(mount, -1) == 1);
    vireo_mount_delete(mount);
  }
  vireo_mount_delete(NULL);
  vireo_connection_delete(connection);
  /* Has to follow the unmount, because a directory in use as a mount point cannot be removed. */
  rmdir(point);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
