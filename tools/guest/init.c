/* The first process of a throw-away test guest. It loads the modules the
 * initramfs carries (in name order), mounts the host's root that QEMU shares
 * read-only over virtio 9p, enters it with chroot and runs the command
 * listed in /command (one argument a line), then halts the guest so that
 * QEMU, started with -no-reboot, exits. Its last line is the command's exit
 * status, which the host side looks for. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_ARGS 32

static void halt(void) {
  sync();
  reboot(RB_AUTOBOOT);
  for (;;) pause();
}

static void fail(const char* what) {
  printf("wicket-guest: %s failed: %m\n", what);
  fflush(stdout);
  halt();
}

static int isModule(const struct dirent* entry) {
  const size_t n = strlen(entry->d_name);
  return n > 3 && strcmp(entry->d_name + n - 3, ".ko") == 0;
}

static int byName(const struct dirent** a, const struct dirent** b) {
  return strcmp((*a)->d_name, (*b)->d_name);
}

static void loadModules(void) {
  struct dirent** names = NULL;
  const int n = scandir("/modules", &names, isModule, byName);
  for (int i = 0; i < n; ++i) {
    char path[512];
    snprintf(path, sizeof path, "/modules/%s", names[i]->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && syscall(SYS_finit_module, fd, "", 0) != 0 && errno != EEXIST) {
      printf("wicket-guest: cannot load %s: %m\n", names[i]->d_name);
    }
    if (fd >= 0) close(fd);
    free(names[i]);
  }
  free(names);
}

/* The command, read before leaving the initramfs. */
static char** readCommand(void) {
  static char text[4096];
  static char* argv[MAX_ARGS + 1];
  const int fd = open("/command", O_RDONLY);
  if (fd < 0) fail("opening /command");
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) fail("reading /command");
  text[n] = '\0';
  int argc = 0;
  for (char* line = strtok(text, "\n"); line != NULL && argc < MAX_ARGS;
       line = strtok(NULL, "\n")) {
    argv[argc++] = line;
  }
  argv[argc] = NULL;
  if (argc == 0) fail("finding a command in /command");
  return argv;
}

int main(void) {
  if (mount("devtmpfs", "/dev", "devtmpfs", 0, NULL) != 0) fail("mounting /dev");
  const int console = open("/dev/console", O_RDWR);
  if (console >= 0) {
    dup2(console, 0);
    dup2(console, 1);
    dup2(console, 2);
    if (console > 2) close(console);
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  loadModules();
  char** argv = readCommand();
  if (mount("hostroot", "/root", "9p", MS_RDONLY,
            "trans=virtio,version=9p2000.L,cache=loose,msize=262144") != 0) {
    fail("mounting the host's root");
  }
  if (chroot("/root") != 0 || chdir("/") != 0) fail("entering the host's root");

  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    execv(argv[0], argv);
    printf("wicket-guest: cannot run %s: %m\n", argv[0]);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("wicket-guest: exit status %d\n", code);
  halt();
  return 0;
}
