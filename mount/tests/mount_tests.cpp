// The mount library on the built-in test device, from this process: what
// a program sees through the directory, a refused second mount, and an
// unmount that leaves nothing behind. Needs root and /dev/fuse, which the
// test runs have; it fails without them.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/vireo.h"
#include "mount/mount.h"
#include "transport/local_connection.h"

namespace {

// Asks the kernel rather than the library: the fifth field of each mountinfo line is the mount
// point.
bool mounted(const std::string& point) {
  std::ifstream table("/proc/self/mountinfo");
  std::string id, parent, device, root, at, rest;
  while (table >> id >> parent >> device >> root >> at) {
    if (at == point) return true;
    // Drops the rest of the line, whose number of fields varies, so the next read starts at a
    // mount id.
    std::getline(table, rest);
  }
  return false;
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access("/dev/fuse", R_OK | W_OK), 0) << "the mount tests need /dev/fuse";
    char pattern[] = "/tmp/wicket-mount-XXXXXX";
    // mkdtemp writes the chosen name into pattern, which is why that is an array and not a
    // literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    point = pattern;
  }
  // rmdir fails on a live mount point. The Mount objects are locals of the test bodies, so they
  // are destroyed, and unmounted, before this runs.
  void TearDown() override { rmdir(point.c_str()); }

  std::string at(const std::string& name) const { return point + "/" + name; }

  std::string read(const std::string& name) const {
    const int fd = ::open(at(name).c_str(), O_RDONLY);
    if (fd < 0) return "open failed";
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n < 0 ? "read failed" : text;
  }

  // -errno of a write, or what it took.
  long write(const std::string& name, const std::string& text) const {
    const int fd = ::open(at(name).c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return -errno;
    const ssize_t n = ::write(fd, text.data(), text.size());
    // errno is read before close, which could overwrite it.
    const long result = n < 0 ? -errno : n;
    ::close(fd);
    return result;
  }

  std::string point;
  LocalConnection device;
};

TEST_F(MountTest, ProgramsSeeTheDevicesFiles) {
  wicket_mount::Options options;
  // Maps one device text and leaves the rest at EIO, so the test sees both a named errno and the
  // fallback.
  options.errnoOf = [](const std::string& message) {
    return message == "invalid value" ? EINVAL : EIO;
  };
  wicket_mount::Mount m(device, point, options);
  EXPECT_TRUE(m.mounted());
  EXPECT_EQ(read("msg"), "orlop test");
  // Three bytes are taken, the newline included, yet the value reads back as "42" without it.
  EXPECT_EQ(write("util/u32", "42\n"), 3);
  EXPECT_EQ(read("util/u32"), "42");
  EXPECT_EQ(write("util/bool", "maybe"), -EINVAL);

  struct stat st;
  ASSERT_EQ(stat(at("util").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  EXPECT_EQ(st.st_uid, getuid());
  ASSERT_EQ(stat(at("msg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 10);

  std::set<std::string> names;
  DIR* listing = opendir(point.c_str());
  ASSERT_NE(listing, nullptr);
  while (dirent* entry = readdir(listing)) names.insert(entry->d_name);
  closedir(listing);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "inc", "lg", "msg", "no_open", "str",
                                          "util"}));
  EXPECT_EQ(stat(at("missing").c_str(), &st), -1);
  EXPECT_EQ(errno, EIO);  // no mapping given for the device's text

  m.unmount();
  EXPECT_FALSE(m.mounted());
  EXPECT_FALSE(mounted(point));
  m.unmount();  // again: nothing
}

TEST_F(MountTest, ASecondMountOnThePointIsRefused) {
  wicket_mount::Mount first(device, point, {});
  // A connection of its own, so that the refusal is down to the mount point and not to a device
  // already in use.
  LocalConnection other;
  try {
    wicket_mount::Mount second(other, point, {});
    FAIL() << "mounted twice";
  } catch (const vireo::Error& error) {
    EXPECT_NE(error.message().find("already a mount point"), std::string::npos)
        << error.message();
  }
  // The refused attempt must leave the first mount working.
  EXPECT_EQ(read("msg"), "orlop test");
}

TEST_F(MountTest, DestroyingTheMountUnmounts) {
  { wicket_mount::Mount m(device, point, {}); }
  EXPECT_FALSE(mounted(point));
}

// The test device behind a link on which each reply takes a while, as on a
// real wire, counting the reads in flight at once (it answers in order).
class SlowLink : public vireo::Connection {
 public:
  const std::string& name() const override { return inner_.name(); }
  bool isConnected() const override { return true; }
  vireo::ConnectionTraits traits() const override {
    vireo::ConnectionTraits t;
    t.maxMessage = inner_.maxMessage();
    t.answersInOrder = true;
    t.pipelinesByDefault = true;
    t.window = 8;
    return t;
  }
  void transmit(std::string& bytes, uint32_t& count) override {
    // Byte 4 of a message, after the 32-bit size, is its type.
    const bool read = bytes.size() > 4 && static_cast<uint8_t>(bytes[4]) == styx::Tread;
    inner_.transmit(bytes, count);
    // One entry goes in for each transmit and one comes out at endReply; replies come in order, so
    // the front belongs to the reply being received.
    sent_.push_back(read);
    if (read) most = std::max(most.load(), ++reads_);
  }
  void receive(std::string& into, uint32_t& count) override {
    // A reply may take several receive calls; started_ makes the delay fall on the first one
    // alone.
    if (!started_) std::this_thread::sleep_for(sent_.front() ? readDelay : otherDelay);
    started_ = true;
    inner_.receive(into, count);
  }
  void endReply() override {
    inner_.endReply();
    started_ = false;
    if (sent_.front()) --reads_;
    sent_.pop_front();
  }
  std::atomic<int> most{0};
  std::chrono::milliseconds readDelay{2};
  std::chrono::milliseconds otherDelay{2};

 private:
  LocalConnection inner_;
  // Changed only under the mount's lock.
  std::deque<bool> sent_;  // whether each request awaiting its reply is a read
  int reads_ = 0;
  bool started_ = false;
};

TEST_F(MountTest, ReadersOfSeveralThreadsShareRoundTrips) {
  SlowLink link;
  // Declared after link, so the mount is destroyed first and its connection outlives it.
  wicket_mount::Mount m(link, point, {});
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      const int fd = ::open(at("lg/dataout").c_str(), O_RDONLY);
      if (fd < 0) {
        ++failures;
        return;
      }
      std::vector<char> buf(4096);
      for (int n = 0; n < 20; ++n) {
        if (::read(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) ++failures;
      }
      ::close(fd);
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each reply takes at least 2 ms, so the reads of four threads should overlap; a peak of 1 would
  // mean that each waited for the one before.
  EXPECT_GT(link.most.load(), 1);
}

// A handler is needed even though it does nothing: ignoring the signal would not interrupt the
// read, and its default action would end the process.
extern "C" void ignoreSignal(int) {}

TEST_F(MountTest, AnInterruptedReadWaitingForTheLinkEndsAtOnce) {
  SlowLink link;
  // Set before the mount exists, as the field is not atomic and receive reads it later on.
  link.readDelay = std::chrono::milliseconds(1500);
  wicket_mount::Mount m(link, point, {});
  const int slow = ::open(at("lg/dataout").c_str(), O_RDONLY);
  const int waiting = ::open(at("lg/dataout").c_str(), O_RDONLY);
  ASSERT_GE(slow, 0);
  ASSERT_GE(waiting, 0);
  struct sigaction action = {};
  action.sa_handler = ignoreSignal;  // and no SA_RESTART: the read gives up
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  // Counts finished reads: the expected outcome is 1 for the waiting read and 2 for the slow one.
  std::atomic<int> order{0};
  int slowDone = 0, waitingDone = 0, waitingErrno = 0;
  char a[64], b[64];
  std::thread first([&] {
    ::read(slow, a, sizeof a);
    slowDone = ++order;
  });
  // Gives the first read time to reach the link, where its reply takes 1500 ms; the signal follows
  // about 400 ms in, while that read is still out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread second([&] {
    if (::read(waiting, b, sizeof b) < 0) waitingErrno = errno;
    waitingDone = ++order;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // pthread_kill aims at one thread, so the first read is left undisturbed.
  pthread_kill(second.native_handle(), SIGUSR1);
  second.join();
  first.join();
  EXPECT_EQ(waitingErrno, EINTR);
  EXPECT_LT(waitingDone, slowDone);  // it did not wait for the read ahead of it
  ::close(slow);
  ::close(waiting);
}

}  // namespace
