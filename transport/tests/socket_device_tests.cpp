// The wicket client against the test device served over TCP and over a Unix
// socket: listings, every kind of file, errors, and clients side by side.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/tests/two_clients.h"
#include "client/vireo.h"
#include "server/testdevice/testdevice.h"
#include "transport/socket_connection.h"
#include "transport/tests/socket_test_support.h"

namespace {

using namespace sockettest;

// Each test runs twice, over TCP and over a Unix socket, against a device served on its own
// thread. SetUp builds server, connection and client in that order, since each needs the one
// before. The helpers read, write and names open paths on client_, so the steps of one test share
// a session and later steps see earlier writes. Every test gets a new device, so starting contents
// can be compared exactly.
std::string temporaryDirectory() {
  char pattern[] = "/tmp/wicket-socket-XXXXXX";
  const char* made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  return made ? made : "/tmp";
}

// One served device and a client attached to it over the chosen transport.
class ServedClient : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // loopback() asks for port 0 and the system picks a free one, so the connection below takes
    // its address from the server, not from these options.
    SocketServerOptions o = ServedDevice::loopback();
    if (GetParam()) {
      folder_ = temporaryDirectory();
      o.address = folder_ + "/device.sock";
    }
    served_ = std::make_unique<ServedDevice>(o);
    connection_ = std::make_unique<SocketConnection>(served_->address());
    client_ = std::make_unique<vireo::Client>(connection_.get());
  }
  void TearDown() override {
    // The client holds a bare pointer to the connection, so it goes first; dropping served_ last
    // stops the server and joins its thread.
    client_.reset();
    connection_.reset();
    served_.reset();
    if (!folder_.empty()) {
      struct stat st;
      // The server must have removed its socket file by now, and rmdir needs an empty folder.
      EXPECT_NE(::stat((folder_ + "/device.sock").c_str(), &st), 0) << "socket file left behind";
      ::rmdir(folder_.c_str());
    }
  }

  std::string read(const std::string& path) {
    std::string into;
    client_->readAll(path, into, 1 << 20);
    return into;
  }
  void write(const std::string& path, const std::string& bytes) {
    EXPECT_EQ(client_->writeAll(path, bytes), bytes.size()) << path;
  }
  std::vector<std::string> names(const std::string& path) {
    vireo::Directory d(client_.get(), path);
    std::vector<std::string> out;
    for (const vireo::Dirent& e : d.entries()) out.push_back(e.name());
    return out;
  }
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const vireo::Error& e) {
      return e.message();
    }
    // Reached when f throws nothing: the text matches no expected message, so a missing error
    // fails the comparison.
    return "no error";
  }

  std::string folder_;
  std::unique_ptr<ServedDevice> served_;
  std::unique_ptr<SocketConnection> connection_;
  std::unique_ptr<vireo::Client> client_;
};

TEST_P(ServedClient, NegotiatesTheLargestMessage) {
  // 65535 is the largest 16-bit value. A 9P read reply spends 11 bytes before its data (size 4,
  // type 1, tag 2, count 4), leaving 65524; a write request spends 23, with fid 4 and offset 8 as
  // well, leaving 65512.
  EXPECT_EQ(connection_->maxMessage(), 65535u);
  EXPECT_EQ(client_->maxRead(), 65524u);
  EXPECT_EQ(client_->maxWrite(), 65512u);
}

TEST_P(ServedClient, ListsDirectoriesNewestFirst) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names("/"), (V{"util", "lg", "no_open", "str", "inc", "msg"}));
  EXPECT_EQ(names("lg"), (V{"dataoutcrc", "dataout", "dataincrc", "datain"}));
  EXPECT_EQ(names("/util"),
            (V{"float", "enumstr", "enum", "boolw", "boolr", "u32hex9", "u32hex8", "u32hex6",
               "u32hex4", "u32hex2", "u32hex", "u32", "s32", "data", "msg", "bool"}));
  vireo::Directory root(client_.get(), "/");
  for (const vireo::Dirent& e : root.entries()) {
    EXPECT_EQ(e.isDirectory(), e.name() == "util" || e.name() == "lg") << e.name();
    if (e.name() == "msg") {
      EXPECT_EQ(e.size(), 10u);
    }
  }
}

TEST_P(ServedClient, ReadsAndWritesEveryKindOfFile) {
  EXPECT_EQ(read("msg"), "orlop test");
  EXPECT_EQ(read("/util/msg"), "Do not multiply objects without necessity");

  // Reading inc changes it: the second read must give one more than the first, whatever that was.
  int before = std::atoi(read("inc").c_str());
  EXPECT_EQ(std::atoi(read("inc").c_str()), before + 1);

  write("str", "hello");
  EXPECT_EQ(read("str"), "hello");

  write("util/bool", "1");
  EXPECT_EQ(read("util/bool"), "1");
  write("util/s32", "-42");
  EXPECT_EQ(read("util/s32"), "-42");
  write("util/u32", "4000000000");
  EXPECT_EQ(read("util/u32"), "4000000000");
  // Written through one file and read through six: all show the same number, and find leaves room
  // for different padding.
  write("util/u32hex4", "0xBEEF");
  for (const char* name : {"u32hex", "u32hex2", "u32hex4", "u32hex6", "u32hex8", "u32hex9"}) {
    EXPECT_NE(read(std::string("util/") + name).find("BEEF"), std::string::npos) << name;
  }
  write("util/enum", "3");
  EXPECT_EQ(read("util/enum").substr(0, 1), "3");
  EXPECT_NE(read("util/enumstr").find("cow"), std::string::npos);
  write("util/float", "2.5");
  EXPECT_NE(read("util/float").find("2.5"), std::string::npos);

  EXPECT_EQ(read("util/data"), std::string(64, '.'));
  // Three bytes overwrite the first three dots and the other 61 stay, 64 in all.
  write("util/data", "abc");
  EXPECT_EQ(read("util/data"), "abc" + std::string(61, '.'));

  write("lg/datain", "123");
  // The file holds eight hex digits and a zero byte; the length 9 is given because a plain literal
  // would stop at the zero.
  EXPECT_EQ(read("lg/dataincrc"), std::string("884863D2\0", 9));
}

TEST_P(ServedClient, CarriesReadsOfTheWholeMessageSize) {
  // dataout never ends: take three full-size reads and check them against
  // the device's running CRC.
  vireo::File out(client_.get(), "lg/dataout", vireo::OpenMode::read());
  std::string bytes;
  for (int i = 0; i < 3; ++i) {
    // count goes in as the bytes wanted and comes back as the bytes read, so it is set afresh each
    // round; read appends, giving 3 * 65524 = 196572 bytes.
    uint16_t count = static_cast<uint16_t>(client_->maxRead());
    out.read(bytes, count);
    EXPECT_EQ(count, client_->maxRead());
  }
  ASSERT_EQ(bytes.size(), 3u * client_->maxRead());
  char expected[16];
  std::snprintf(expected, sizeof expected, "%08X",
                orlop::crc32Update(0, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   bytes.size()));
  EXPECT_EQ(read("lg/dataoutcrc"), std::string(expected) + '\0');

  // A write larger than one message is cut to fit and folded in whole.
  std::string big(200000, 'z');
  // At 65512 bytes a message, 200000 bytes need four writes, and the CRC must run on across them.
  write("lg/datain", big);
  std::snprintf(expected, sizeof expected, "%08X",
                orlop::crc32Update(0, reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  EXPECT_EQ(read("lg/dataincrc"), std::string(expected) + '\0');
}

// Served sessions speak the C library's texts, which 9P2000 clients map to
// errno values; the client adds its own for a walk that stops short.
TEST_P(ServedClient, ReportsTheServersErrors) {
  EXPECT_EQ(failure([&] { read("nothere"); }), "No such file or directory");
  // msg exists but below does not, so the walk stops after one name; nothere above fails at its
  // first name, which the server reports itself.
  EXPECT_EQ(failure([&] { read("msg/below"); }), "path not found");
  EXPECT_EQ(failure([&] { read("no_open"); }), "Permission denied");
  EXPECT_EQ(failure([&] { write("msg", "x"); }), "Permission denied");
  EXPECT_EQ(failure([&] { write("util/u32", "pear"); }), "Invalid argument");
  EXPECT_EQ(failure([&] { client_->setcwd("msg"); }), "not a directory");
  // The session survives its errors.
  EXPECT_EQ(read("msg"), "orlop test");
}

TEST_P(ServedClient, TwoClientsOnOneConnectionKeepApart) {
  vireotest::checkTwoClientsKeepApart(*connection_);
}

TEST_P(ServedClient, GivesEachConnectionItsOwnDevice) {
  SocketConnection otherConnection(served_->address());
  vireo::Client other(&otherConnection);
  // Written before the other client reads, so a device shared between connections would show this
  // text there.
  write("util/data", "mine");
  std::string theirs;
  other.readAll("util/data", theirs, 100);
  EXPECT_EQ(theirs, std::string(64, '.'));
  EXPECT_EQ(read("util/data").substr(0, 4), "mine");
  EXPECT_EQ(served_->server().clientCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ServedClient, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Unix" : "Tcp";
                         });

}  // namespace
