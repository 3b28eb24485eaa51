// Interoperability with py9p, a separate 9P2000 implementation in Python 2:
// its client against the served test device, and the wicket client against
// its file server (9pfs) exporting a temporary folder. Loopback only.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/vireo.h"
#include "transport/socket_connection.h"
#include "transport/tests/socket_test_support.h"

// Crosses two 9P2000 implementations in both directions by running Python scripts as child
// processes. In one, runClient starts the py9p client against a ServedDevice in this process,
// waits for it and returns its printed lines. In the other, serve starts 9pfs on a folder and
// retries until it can connect; the wicket client then works over that connection and the results
// are checked on disk. Both children log into folder_, which TearDown deletes, so failure messages
// quote the logs.
extern char** environ;

namespace {

using namespace sockettest;
using namespace std::chrono_literals;

const std::string python = WICKET_PY9P_PYTHON;
const std::string clientScript = PY9P_CLIENT_SCRIPT;
const std::string serverScript = PY9P_SERVER_SCRIPT;

// A child process, killed (if still running) and reaped on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open: descriptor 2 copies 1, which by now is the log, so errors and output
    // land in one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    // The pointers borrow argv's strings, which outlive the spawn call; the list has to end in a
    // null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn returns an error number and does not search PATH, so argv[0] must be a path. On
    // failure pid_ becomes -1, which started() and the destructor test for.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // Once wait() has reaped the child, its pid may belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit status, or -1 when it had to be killed at the deadline.
  int wait(std::chrono::seconds limit) {
    auto deadline = sockets::Clock::now() + limit;
    while (sockets::Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by signal is reported the way a shell does, for example 128 + 9 = 137 for SIGKILL.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    // The child is still running here; the destructor kills it.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A file that cannot be opened gives an empty string, not an error, so this can be used in failure
// messages.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spill(const std::string& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when a server starts.
  std::ofstream(path, std::ios::binary) << bytes;
}

class Py9p : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(python.empty())
        << "no Python 2 with py9p 1.0.8 was found at configure time; install it "
           "(python2.7 -m pip install py9p==1.0.8) or set WICKET_PY9P_PYTHON";
    char pattern[] = "/tmp/wicket-py9p-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // Starts 9pfs serving root (writable) on a loopback port; a connection
  // to it, or null when it did not come up within 20 s.
  std::unique_ptr<SocketConnection> serve(const std::string& root) {
    std::string port;
    {
      // A port free a moment ago; 9pfs binds it next.
      SocketServer probe(ServedDevice::loopback());
      port = probe.address().substr(probe.address().rfind(':') + 1);
    }
    server_ = std::make_unique<Child>(
        std::vector<std::string>{python, serverScript, "-w", "-a", "127.0.0.1", "-p", port, "-r",
                                 root},
        folder_ + "/server.log");
    if (!server_->started()) return nullptr;
    std::unique_ptr<SocketConnection> connection;
    auto deadline = sockets::Clock::now() + 20s;
    // The child needs time to start listening; until then connecting throws and is tried again
    // after 50 ms. At the deadline the pointer is still null, which the caller must check.
    while (!connection && sockets::Clock::now() < deadline) {
      try {
        connection = std::make_unique<SocketConnection>("127.0.0.1:" + port, 5000);
      } catch (const vireo::Error&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    return connection;
  }

  // Runs the py9p client with the commands; its output lines.
  std::vector<std::string> runClient(const std::string& address,
                                     const std::vector<std::string>& commands) {
    std::vector<std::string> argv{python, clientScript, address, "8192"};
    argv.insert(argv.end(), commands.begin(), commands.end());
    const std::string log = folder_ + "/client.log";
    Child child(argv, log);
    EXPECT_TRUE(child.started());
    int status = child.wait(60s);
    std::string output = slurp(log);
    // EXPECT, because ASSERT works only in functions returning void; the caller checks the number
    // of lines itself.
    EXPECT_EQ(status, 0) << output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string folder_;
  std::unique_ptr<Child> server_;
};

class Py9pClient : public Py9p, public ::testing::WithParamInterface<bool> {};

TEST_P(Py9pClient, ListsReadsAndWritesTheServedDevice) {
  SocketServerOptions o = ServedDevice::loopback();
  if (GetParam()) o.address = folder_ + "/device.sock";
  ServedDevice served(o);
  // The commands run in one client process and in order, so cat:str sees the write before it.
  std::vector<std::string> lines = runClient(
      served.address(),
      {"ls:/", "ls:util", "ls:/lg", "cat:msg", "cat:util/msg", "write:str:from py9p", "cat:str",
       "cat:util/data", "write:util/data:abc", "head:util/data:5", "write:lg/datain:123",
       "cat:lg/dataincrc", "write:util/u32hex:0x1234", "cat:util/u32hex4", "len:lg/dataout:8168",
       "fail:nothere", "fail:no_open"});
  // The msize line and then one line for each of the first 14 commands, 15 in all; the last three
  // commands are checked separately. Texts appear in Python's quoted form, so the zero byte after
  // the CRC is the four characters \x00.
  const std::vector<std::string> expected{
      "msize 8192",
      "ls util lg no_open str inc msg",
      "ls float enumstr enum boolw boolr u32hex9 u32hex8 u32hex6 u32hex4 u32hex2 u32hex u32 s32 "
      "data msg bool",
      "ls dataoutcrc dataout dataincrc datain",
      "cat 'orlop test'",
      "cat 'Do not multiply objects without necessity'",
      "write 9",
      "cat 'from py9p'",
      "cat '" + std::string(64, '.') + "'",
      "write 3",
      "head 'abc..'",
      "write 3",
      "cat '884863D2\\x00'",
      "write 6",
      "cat '0x1234'",
  };
  ASSERT_GE(lines.size(), expected.size() + 3);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  // A full read at py9p's message size (it keeps 24 bytes for the header).
  EXPECT_EQ(lines[expected.size()], "len 8168");
  EXPECT_EQ(lines[expected.size() + 1], "fail error No such file or directory");
  EXPECT_EQ(lines[expected.size() + 2], "fail error Permission denied");
}

INSTANTIATE_TEST_SUITE_P(Transports, Py9pClient, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Unix" : "Tcp";
                         });

TEST_F(Py9p, WicketClientUsesA9pfsFolder) {
  const std::string root = folder_ + "/export";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0700), 0);
  std::string big(100000, '\0');
  // 7 * i alone would repeat every 256 bytes; i / 251 shifts it, so byte 0 is 0 but byte 256 is 1,
  // and a block put in the wrong place shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  spill(root + "/hello.txt", "hello from disk\n");
  spill(root + "/big.bin", big);
  spill(root + "/sub/inner.txt", "inside");

  std::unique_ptr<SocketConnection> connection = serve(root);
  ASSERT_TRUE(connection) << slurp(folder_ + "/server.log");
  // py9p offers 8192 bytes: every read and write below is cut to fit.
  EXPECT_EQ(connection->maxMessage(), 8192u);
  try {
    vireo::Client client(connection.get());
    vireo::Directory listing(&client, "/");
    std::vector<std::string> names;
    for (const vireo::Dirent& e : listing.entries()) {
      names.push_back(e.name());
      EXPECT_EQ(e.isDirectory(), e.name() == "sub") << e.name();
      if (e.name() == "big.bin") {
        EXPECT_EQ(e.size(), big.size());
      }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "hello.txt", "sub"}));

    std::string into;
    client.readAll("hello.txt", into, 1 << 20);
    EXPECT_EQ(into, "hello from disk\n");
    into.clear();
    client.readAll("/big.bin", into, 1 << 20);
    EXPECT_EQ(into, big);
    into.clear();
    client.readAll("sub/inner.txt", into, 100);
    EXPECT_EQ(into, "inside");

    EXPECT_EQ(client.writeAll("sub/inner.txt", "rewritten"), 9u);
    std::string large(30000, 'w');
    // 30000 bytes at 8169 a message take four writes, and the 16 bytes there before must be gone.
    EXPECT_EQ(client.writeAll("/hello.txt", large), large.size());

    try {
      client.readAll("missing", into, 100);
      ADD_FAILURE() << "read a missing file";
    } catch (const vireo::Error& e) {
      // 9pfs stats the name before it looks: the error is the system's text.
      EXPECT_EQ(e.message(), "server error:No such file or directory");
    }
    into.clear();
    client.readAll("/sub/inner.txt", into, 100);
    EXPECT_EQ(into, "rewritten");

    // A strict server refuses a walk onto a fid in use; the working
    // directory must move all the same.
    client.setcwd("sub");
    EXPECT_EQ(client.cwd(), "/sub");
    into.clear();
    client.readAll("inner.txt", into, 100);
    EXPECT_EQ(into, "rewritten");
    EXPECT_THROW(client.setcwd("inner.txt"), vireo::Error);
    EXPECT_EQ(client.cwd(), "/sub");
    client.setcwd("/");
    EXPECT_EQ(client.cwd(), "/");
    vireo::Fid sub(&client, "/sub");
    vireo::Fid file(&client, "/hello.txt");
    // file already holds a fid on a plain file; after the assignment it must name the directory
    // instead.
    file = sub;
    EXPECT_TRUE(file.isDirectory());

    // A single write is cut to one message.
    vireo::File stream(&client, "/big.bin", vireo::OpenMode::write());
    // count returns the bytes accepted: of 10000 asked, 8192 - 23 = 8169 fit, since a write
    // request has 23 bytes ahead of its data.
    uint16_t count = 10000;
    stream.write(std::string(count, 'c'), count);
    EXPECT_EQ(count, 8192u - 23u);
  } catch (const vireo::Error& e) {
    FAIL() << e.message() << "\n" << slurp(folder_ + "/server.log");
  }
  EXPECT_EQ(slurp(root + "/sub/inner.txt"), "rewritten");
  EXPECT_EQ(slurp(root + "/hello.txt"), std::string(30000, 'w'));
  // Looks one byte past the write: the old byte at 8169, which is 127, must have survived both the
  // open and the write.
  EXPECT_EQ(slurp(root + "/big.bin").substr(0, 8170), std::string(8169, 'c') + big[8169]);
}

// The bytes of a file on disk at an offset.
std::string onDisk(const std::string& path, uint64_t offset, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(n, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(n));
  // Near the end of the file fewer than n bytes come back, and the string is cut to those.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

TEST_F(Py9p, SparseFilesPast4GiBReadWriteAndStatRight) {
  constexpr uint64_t FOURGIB = uint64_t{1} << 32;
  const std::string root = folder_ + "/export";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  const std::string path = root + "/sparse.bin";
  {
    // 5 GiB + 100, nearly all hole, with marks where a wrapped offset
    // would land and just around 2^32.
    std::fstream f(path, std::ios::binary | std::ios::out | std::ios::trunc);
    // The second mark starts 7 bytes before 2^32 and so straddles it; the last is 10 bytes at 5
    // GiB + 90, which sets the length to 5 GiB + 100.
    const std::pair<uint64_t, std::string> marks[] = {
        {0, "start of file"},           {FOURGIB - 7, "below 2^32|above 2^32"},
        {FOURGIB + 4096, "past 4 GiB"}, {5 * (uint64_t{1} << 30) + 90, "last bytes"}};
    for (const auto& m : marks) {
      f.seekp(static_cast<std::streamoff>(m.first));
      f.write(m.second.data(), static_cast<std::streamsize>(m.second.size()));
    }
  }
  struct stat disk;
  ASSERT_EQ(::stat(path.c_str(), &disk), 0);
  const uint64_t length = static_cast<uint64_t>(disk.st_size);
  // This is 5368709220 bytes; cut to 32 bits it would read 1073741924, so a size kept in too few
  // bits fails the checks below.
  ASSERT_EQ(length, 5 * (uint64_t{1} << 30) + 100);

  std::unique_ptr<SocketConnection> connection = serve(root);
  ASSERT_TRUE(connection) << slurp(folder_ + "/server.log");
  try {
    vireo::Client client(connection.get());
    // The temporary Fid lives until the end of this statement, so its fid is still valid during
    // the stat.
    const vireo::Dirent stat = client.stat(vireo::Fid(&client, "sparse.bin").fid());
    EXPECT_EQ(stat.size(), length);
    EXPECT_EQ(stat.uid(), getpwuid(disk.st_uid)->pw_name);
    EXPECT_EQ(stat.gid(), getgrgid(disk.st_gid)->gr_name);
    vireo::Directory listing(&client, "/");
    ASSERT_EQ(listing.entries().size(), 1u);
    EXPECT_EQ(listing.entries()[0].size(), length);
    EXPECT_EQ(listing.entries()[0].uid(), stat.uid());

    // py9p's server fails ORDWR opens: reads and writes go on fids of their own.
    vireo::File file(&client, "sparse.bin", vireo::OpenMode::read());
    // The 40-byte reads at 2^32 - 20 and 2^32 - 7 cross the border; the one at 2^32, cut to 32
    // bits, would return the text at 0; the last ends just before the closing mark.
    for (uint64_t at : {uint64_t{0}, FOURGIB - 20, FOURGIB - 7, FOURGIB, FOURGIB + 4090,
                        length - 50}) {
      std::string got;
      file.readAll(got, 40, at);
      EXPECT_EQ(got, onDisk(path, at, 40)) << "at " << at;
    }
    std::string tail;
    EXPECT_EQ(file.readAll(tail, 1000, length - 10), 10);
    EXPECT_EQ(tail, "last bytes");

    // A write past 2^32 lands there, spanning messages.
    const std::string data(20000, 'W');
    vireo::File out(&client, "sparse.bin", vireo::OpenMode::write());
    // Cut to 32 bits this offset would be 100000, which is inspected at the end. The data takes
    // three messages at 8169 bytes each, so the 64-bit offset must also advance between them.
    out.seek(FOURGIB + 100000);
    EXPECT_EQ(out.writeAll(data), data.size());
  } catch (const vireo::Error& e) {
    FAIL() << e.message() << "\n" << slurp(folder_ + "/server.log");
  }
  // Reads one byte more on each side: both must still be hole, so the write neither started early
  // nor ran over.
  EXPECT_EQ(onDisk(path, FOURGIB + 99999, 20002), '\0' + std::string(20000, 'W') + '\0');
  EXPECT_EQ(onDisk(path, 100000, 10), std::string(10, '\0')) << "nothing wrapped to the start";
}

}  // namespace
