/* What the guest's shell tools cannot do: directory seeks, and reads and
 * writes at offsets past 4 GiB. Prints one result line; exits 1 when the
 * outcome is not the one named. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Reads DIR, remembers the position of its sixth entry, reads on to the
 * end, seeks back and expects that entry again. */
static int seekBack(const char* path) {
  DIR* dir = opendir(path);
  if (dir == NULL) return printf("opendir: %s\n", strerror(errno)), 1;
  long mark = -1;
  char marked[256] = "";
  int count = 0;
  for (struct dirent* e; (e = readdir(dir)) != NULL; ++count) {
    if (count == 5) mark = telldir(dir);
    if (count == 6) snprintf(marked, sizeof marked, "%s", e->d_name);
  }
  if (mark < 0 || marked[0] == '\0') return printf("only %d entries\n", count), 1;
  seekdir(dir, mark);
  struct dirent* again = readdir(dir);
  const char* name = again != NULL ? again->d_name : "(none)";
  printf("%d entries; after seekdir: %s, expected %s\n", count, name, marked);
  closedir(dir);
  return strcmp(name, marked) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "seekdir") == 0) return seekBack(argv[2]);
  if (argc == 4 && strcmp(argv[1], "pread") == 0) {
    int fd = open(argv[2], O_RDONLY);
    char buffer[64];
    ssize_t n = fd < 0 ? -1 : pread(fd, buffer, sizeof buffer, strtoll(argv[3], NULL, 0));
    if (n < 0) return printf("pread: %s\n", strerror(errno)), 1;
    printf("pread gave %zd bytes\n", n);
    return n == 0 ? 0 : 1;
  }
  if (argc == 5 && strcmp(argv[1], "pwrite") == 0) {
    /* Expects the write to fail with the errno text given. */
    int fd = open(argv[2], O_WRONLY);
    ssize_t n = fd < 0 ? -1 : pwrite(fd, "x", 1, strtoll(argv[3], NULL, 0));
    const char* text = n < 0 ? strerror(errno) : "written";
    printf("pwrite: %s\n", text);
    return strcmp(text, argv[4]) == 0 ? 0 : 1;
  }
  fprintf(stderr, "usage: probe seekdir DIR | pread FILE OFFSET | pwrite FILE OFFSET ERRTEXT\n");
  return 2;
}
