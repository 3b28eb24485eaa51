/* A small C ping-pong and stream over loopback sockets, kept free of the
 * library so that it measures the machine. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "bench/raw_loopback_c.h"

/* Measures what loopback sockets can do with plain system calls, as a median round trip and as a
   stream rate. Both measurements go through connectPeer, which opens a listener, starts serve on a
   second thread and connects to it; the peer's echo flag picks which of the two serve plays.
   finish then closes, joins and cleans up in that order. A NULL path selects TCP, any other a Unix
   socket. */
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A stream socket may move fewer bytes than asked, so this loops until n are done. End of stream
   counts as failure, which is how an echoing peer learns to stop. */
static int fully(int fd, char* bytes, size_t n, int writing) {
  while (n > 0) {
    ssize_t done = writing ? write(fd, bytes, n) : read(fd, bytes, n);
    if (done <= 0) return -1;
    bytes += done;
    n -= (size_t)done;
  }
  return 0;
}

/* A listening socket and the address to reach it. */
static int listener(const char* path, struct sockaddr_storage* address, socklen_t* length) {
  int fd;
  if (path == NULL) {
    struct sockaddr_in* in = (struct sockaddr_in*)address;
    memset(address, 0, sizeof *address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    *length = sizeof *in;
    if (fd < 0 || bind(fd, (struct sockaddr*)in, *length) != 0) return -1;
    /* The port was bound as 0, so the kernel chose one; this reads it back for the connect. */
    getsockname(fd, (struct sockaddr*)address, length);
  } else {
    struct sockaddr_un* un = (struct sockaddr_un*)address;
    memset(address, 0, sizeof *address);
    un->sun_family = AF_UNIX;
    strncpy(un->sun_path, path, sizeof un->sun_path - 1);
    /* A socket file left at this path would make bind fail. */
    unlink(path);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    *length = sizeof *un;
    if (fd < 0 || bind(fd, (struct sockaddr*)un, *length) != 0) return -1;
  }
  return listen(fd, 1) == 0 ? fd : -1;
}

/* Shared with the peer's thread by pointer, so it must stay alive until finish has joined that
   thread. */
struct peer {
  int listening;
  int echo; /* 1: answer each 16 bytes; 0: read and drop */
};

static void* serve(void* argument) {
  struct peer* p = argument;
  int fd = accept(p->listening, NULL, NULL);
  int one = 1;
  char buffer[65536];
  /* Without this, small TCP writes may be delayed to be merged. It does not apply to a Unix
     socket, and the result is ignored. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (;;) {
    if (p->echo) {
      if (fully(fd, buffer, 16, 0) != 0 || fully(fd, buffer, 16, 1) != 0) break;
    } else if (read(fd, buffer, sizeof buffer) <= 0) {
      break;
    }
  }
  close(fd);
  return NULL;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  /* Subtracting would not do: differences far below one second would all become 0 as an int. */
  return x < y ? -1 : x > y;
}

static int connectPeer(const char* path, struct peer* p, pthread_t* thread) {
  struct sockaddr_storage address;
  socklen_t length;
  int fd, one = 1;
  p->listening = listener(path, &address, &length);
  if (p->listening < 0) return -1;
  pthread_create(thread, NULL, serve, p);
  fd = socket(address.ss_family, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, length) != 0) return -1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static void finish(int fd, struct peer* p, pthread_t thread, const char* path) {
  /* Closing comes before the join, because the peer leaves its loop only when its read or write
     fails or meets the end of the stream. */
  close(fd);
  pthread_join(thread, NULL);
  close(p->listening);
  if (path != NULL) unlink(path);
}

double raw_ping_pong_seconds(const char* path, int rounds) {
  struct peer p = {-1, 1};
  pthread_t thread;
  char message[16] = {0};
  double* times = malloc(sizeof(double) * (size_t)rounds);
  double median = -1;
  int fd = connectPeer(path, &p, &thread), i;
  if (fd >= 0 && times != NULL) {
    for (i = 0; i < rounds; ++i) {
      double start = now();
      if (fully(fd, message, 16, 1) != 0 || fully(fd, message, 16, 0) != 0) break;
      times[i] = now() - start;
    }
    /* A round that broke off leaves i short of rounds, and the median stays -1. */
    if (i == rounds) {
      qsort(times, (size_t)rounds, sizeof *times, compare);
      median = times[rounds / 2];
    }
  }
  if (fd >= 0) finish(fd, &p, thread, path);
  free(times);
  return median;
}

double raw_stream_bytes_per_second(const char* path, size_t total) {
  struct peer p = {-1, 0};
  pthread_t thread;
  static char block[65536];
  double start, rate = -1;
  size_t sent = 0;
  int fd = connectPeer(path, &p, &thread);
  if (fd < 0) return -1;
  start = now();
  while (sent < total && fully(fd, block, sizeof block, 1) == 0) sent += sizeof block;
  shutdown(fd, SHUT_WR);
  finish(fd, &p, thread, path);
  /* The clock is read after finish has joined the peer, so the time covers the peer reading
     everything, not just the writes into socket buffers. */
  if (sent >= total) rate = (double)sent / (now() - start);
  return rate;
}
