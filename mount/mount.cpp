// Mounting, serving from a thread of libfuse's loop, and unmounting.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "mount/state.h"

namespace wicket_mount {
namespace {

// A mount point as /proc/self/mountinfo writes it: space, tab, newline
// and backslash as octal escapes.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The device ("major:minor") of the mount at path; empty when none is.
std::string mountedDevice(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && unescape(point) == path) {
      found = device;  // the last one is the one on top
    }
  }
  return found;
}

bool isMountPoint(const std::string& path) { return !mountedDevice(path).empty(); }

// Ends the kernel's side of a FUSE connection, failing whatever is still
// inside it; only root may.
void abortConnection(const std::string& device) {
  const size_t colon = device.find(':');
  if (colon == std::string::npos) return;
  std::ofstream abort("/sys/fs/fuse/connections/" + device.substr(colon + 1) + "/abort");
  abort << "1" << std::flush;
}

// The absolute, resolved mount point, or a clear refusal.
std::string checkedPoint(const std::string& given) {
  struct stat st;
  if (::stat(given.c_str(), &st) != 0) {
    const int number = errno;
    if (number == ENOTCONN) {
      throw vireo::Error(given + ": a mount whose server has gone is there; "
                         "unmount it first (fusermount3 -u " + given + ")", -1);
    }
    throw vireo::Error(given + ": " + std::strerror(number), -1);
  }
  if (!S_ISDIR(st.st_mode)) throw vireo::Error(given + ": not a directory", -1);
  char resolved[PATH_MAX];
  if (realpath(given.c_str(), resolved) == nullptr) {
    throw vireo::Error(given + ": " + std::strerror(errno), -1);
  }
  const std::string path(resolved);
  if (isMountPoint(path)) {
    throw vireo::Error(given + ": already a mount point; unmount it first", -1);
  }
  return path;
}

// Mount options may not hold commas or spaces.
std::string optionText(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\\') c = '_';
  }
  return out;
}

// Detaches the mount: by the system call as root, else through fusermount3.
// Lazily, so that a process still inside it does not keep it mounted; the
// serving loop ends once the kernel lets the connection go.
void detach(const std::string& point) {
  if (geteuid() == 0) {
    if (umount2(point.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT) return;
  }
  const pid_t child = fork();
  if (child == 0) {
    execlp("fusermount3", "fusermount3", "-u", "-z", "-q", point.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

Mount::Mount(vireo::Connection& connection, const std::string& mountpoint, Options options)
    : state_(new State) {
  State& s = *state_;
  s.connection = &connection;
  s.options = std::move(options);
  s.uid = getuid();
  s.gid = getgid();
  s.mountpoint = checkedPoint(mountpoint);
  {
    std::unique_lock<std::mutex> hold = s.hold();
    s.client.reset(new vireo::Client(&connection));
    s.maxRead = std::max<uint32_t>(s.client->maxRead(), 1);
    s.maxWrite = std::max<uint32_t>(s.client->maxWrite(), 1);
  }
  s.link.reset(new Link(connection, [&s] { return s.hold(); }));

  std::string opts = "fsname=wicket:" + optionText(connection.name()) + ",subtype=wicket";
  if (s.options.readOnly) opts += ",ro";
  if (s.options.allowOther) opts += ",allow_other";
  for (const std::string& extra : s.options.fuseOptions) opts += "," + extra;
  std::vector<std::string> words = {"wicket", "-o", opts};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  s.fuse = fuse_new(&args, &operations(), sizeof(struct fuse_operations), &s);
  fuse_opt_free_args(&args);
  auto dropClient = [&s] {
    std::unique_lock<std::mutex> hold = s.hold();
    s.client.reset();
  };
  if (s.fuse == nullptr) {
    dropClient();
    throw vireo::Error("cannot mount at " + mountpoint + ": bad FUSE options " + opts, -1);
  }
  if (fuse_mount(s.fuse, s.mountpoint.c_str()) != 0) {
    fuse_destroy(s.fuse);
    s.fuse = nullptr;
    dropClient();
    throw vireo::Error("cannot mount at " + mountpoint +
                       " (needs /dev/fuse, and fusermount3 for other users than root)", -1);
  }
  s.loop = std::thread([&s] {
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_loop_mt(s.fuse, config);
    fuse_loop_cfg_destroy(config);
    std::lock_guard<std::mutex> hold(s.doneLock);
    s.done = true;
    s.doneSignal.notify_all();
  });
}

Mount::~Mount() {
  unmount();
  if (state_->abandoned) (void)state_.release();
}

void Mount::unmount() {
  State& s = *state_;
  std::unique_lock<std::mutex> lifecycle(s.doneLock);
  if (s.unmounted) return;
  s.unmounted = true;
  if (!s.done) {
    fuse_exit(s.fuse);
    const std::string device = mountedDevice(s.mountpoint);
    lifecycle.unlock();
    detach(s.mountpoint);
    lifecycle.lock();
    // A process still inside a lazily detached mount keeps it alive; it is
    // cut off rather than left to hold the unmount for ever.
    if (!s.doneSignal.wait_for(lifecycle, std::chrono::seconds(2), [&s] { return s.done; })) {
      abortConnection(device);
      if (!s.doneSignal.wait_for(lifecycle, std::chrono::seconds(2),
                                 [&s] { return s.done; })) {
        // Not ours to abort (no root): the serving threads are left to
        // end with the process, which must not free what they use.
        s.abandoned = true;
        s.loop.detach();
        return;
      }
    }
  }
  lifecycle.unlock();
  s.loop.join();
  // Closes the kernel's end; the mount is gone already, so nothing else
  // at this point is unmounted.
  fuse_unmount(s.fuse);
  fuse_destroy(s.fuse);
  s.fuse = nullptr;
  dropLeftovers(s);
  try {
    std::unique_lock<std::mutex> hold = s.hold();
    s.client.reset();
  } catch (const vireo::Error&) {
    s.client.release();  // in a child after fork: the parent's to clunk
  }
}

bool Mount::wait(double timeoutSeconds) {
  State& s = *state_;
  std::unique_lock<std::mutex> hold(s.doneLock);
  if (timeoutSeconds < 0) {
    s.doneSignal.wait(hold, [&s] { return s.done; });
    return true;
  }
  return s.doneSignal.wait_for(hold, std::chrono::duration<double>(timeoutSeconds),
                               [&s] { return s.done; });
}

bool Mount::mounted() const {
  std::lock_guard<std::mutex> hold(state_->doneLock);
  return !state_->done;
}

const std::string& Mount::mountpoint() const { return state_->mountpoint; }

}  // namespace wicket_mount
