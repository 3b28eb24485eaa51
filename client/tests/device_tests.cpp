// The library against the in-process test device.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/vireo.h"
#include "server/testdevice/testdevice.h"
#include "transport/local_connection.h"

namespace {

using Names = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so a working directory set in one is gone in the
// next.
class Device : public ::testing::Test {
 protected:
  Device() : client(&local) {}

  std::string read(const std::string& path, int32_t maximum = 32767) {
    std::string into;
    client.readAll(path, into, maximum);
    return into;
  }

  // Takes a plain function pointer, hence the two wrappers below. An exception other than
  // vireo::Error passes through and fails the test.
  std::string failure(void (*operation)(vireo::Client&, const std::string&),
                      const std::string& path) {
    try {
      operation(client, path);
    } catch (const vireo::Error& e) {
      return e.message();
    }
    return "no error";
  }

  Names names(const std::string& path) {
    vireo::Directory directory(&client, path);
    Names all;
    for (const vireo::Dirent& e : directory.entries()) all.push_back(e.name());
    return all;
  }

  // Declared before client, which is given its address: built first and destroyed last.
  LocalConnection local;
  vireo::Client client;
};

void setcwd(vireo::Client& c, const std::string& path) { c.setcwd(path); }
void readAll(vireo::Client& c, const std::string& path) {
  std::string into;
  c.readAll(path, into, 100);
}

// Each step starts where the one before it ended, so the rows cannot be reordered: util/../lg/./
// is relative to the / that .. led to.
TEST_F(Device, WorkingDirectoryMovesAndRelativePathsFollow) {
  const struct {
    const char* to;
    const char* cwd;
    const char* relativeMsg;  // what "msg" reads there, "" when absent
  } steps[] = {
      {"util", "/util", "Do not multiply objects without necessity"},
      {"/", "/", "orlop test"},
      {"/lg", "/lg", ""},
      {"/util", "/util", "Do not multiply objects without necessity"},
      {"..", "/", "orlop test"},
      {"util/../lg/./", "/lg", ""},
      {"//util//", "/util", "Do not multiply objects without necessity"},
      {"", "/util", "Do not multiply objects without necessity"},
  };
  for (const auto& s : steps) {
    client.setcwd(s.to);
    EXPECT_EQ(client.cwd(), s.cwd) << s.to;
    EXPECT_EQ(client.exists("msg"), *s.relativeMsg != '\0') << s.to;
    if (*s.relativeMsg != '\0') {
      EXPECT_EQ(read("msg"), s.relativeMsg) << s.to;
    }
  }
}

TEST_F(Device, FailedWorkingDirectoryChangesLeaveEverythingWorking) {
  client.setcwd("/util");
  const struct {
    const char* to;
    const char* text;
  } cases[] = {
      {"msg", "not a directory"},
      {"/msg", "not a directory"},
      {"nowhere", "path not found"},
      {"/nowhere", "path not found"},
      {"bool/x", "path not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(setcwd, c.to), c.text) << c.to;
    EXPECT_EQ(client.cwd(), "/util") << c.to;
    // fid 2 still stands on /util.
    EXPECT_EQ(read("msg"), "Do not multiply objects without necessity") << c.to;
    // An empty path lists the working directory; 16 is the number of entries in /util, so
    // listings, too, still work from there.
    EXPECT_EQ(names("").size(), 16u) << c.to;
  }
  vireo::Directory here(&client);
  EXPECT_EQ(here.path(), "/util");
}

TEST_F(Device, PathTestsNeverThrow) {
  // A std::string so that the last row keeps its NUL: cut there, the name would be ms.
  const struct {
    std::string path;
    bool exists, directory;
  } cases[] = {
      {"/util", true, true},
      {"util", true, true},
      {"", true, true},
      {"/", true, true},
      {"/msg", true, false},
      {"lg/datain", true, false},
      {"/no_open", true, false},
      {"/missing", false, false},
      {"msg/inside", false, false},
      {std::string("ms\0g", 4), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.exists(c.path), c.exists) << c.path;
    EXPECT_EQ(client.isDirectory(c.path), c.directory) << c.path;
  }
}

TEST_F(Device, WholeFileWritesAndReadsOnEveryKind) {
  // The rows run in order and share the device's values: u32hex is not written and shows the 0x1f
  // put into u32hex4, and enumstr shows the 3 put into enum until goat turns it to 0. data reads
  // as 64 bytes, the three written and 61 dots.
  const struct {
    const char* path;
    const char* written;  // null: not written
    uint32_t taken;
    bool readable;
    std::string read;
  } cases[] = {
      {"/msg", nullptr, 0, true, "orlop test"},
      {"/str", "hello", 5, true, "hello"},
      {"/util/msg", nullptr, 0, true, "Do not multiply objects without necessity"},
      {"/util/bool", "1", 1, true, "1"},
      {"/util/s32", "-42", 3, true, "-42"},
      {"/util/u32", "31", 2, true, "31"},
      {"/util/u32hex4", "0x1f", 4, true, "0x1F"},
      {"/util/u32hex", nullptr, 0, true, "0x1F"},
      {"/util/enum", "3", 1, true, "3"},
      {"/util/enumstr", nullptr, 0, true, "3 (cow)"},
      {"/util/enumstr", "goat", 4, true, "0 (goat)"},
      {"/util/float", " 3.5", 4, true, "number 3.500000"},
      {"/util/data", "abc", 3, true, "abc" + std::string(61, '.')},
      {"/lg/datain", "123", 3, false, ""},
      {"/util/boolr", "1", 1, false, ""},
      {"/util/boolw", "1", 1, false, ""},
  };
  for (const auto& c : cases) {
    if (c.written != nullptr) {
      EXPECT_EQ(client.writeAll(c.path, c.written), c.taken) << c.path;
    }
    if (c.readable) {
      EXPECT_EQ(read(c.path), c.read) << c.path;
    } else {
      EXPECT_EQ(failure(readAll, c.path), "permission denied") << c.path;
    }
  }

  const char* refused[] = {"/msg", "/util/msg", "/inc", "/no_open", "/lg/dataincrc"};
  for (const char* path : refused) {
    EXPECT_THROW(client.writeAll(path, "x"), vireo::Error) << path;
    // EXPECT_THROW drops the exception, so its text is taken from lastError().
    EXPECT_EQ(vireo::lastError().message(), "permission denied") << path;
  }
  EXPECT_EQ(failure(readAll, "/no_open"), "permission denied");
  EXPECT_EQ(failure(readAll, "/missing"), "path not found");
}

TEST_F(Device, CounterCountsUpOncePerRead) {
  // Measured against a first read, so the counter's starting value does not matter. A whole-file
  // read that needs a second request to find the end must still count once.
  const int first = std::stoi(read("/inc"));
  EXPECT_EQ(std::stoi(read("/inc")), first + 1);
}

TEST_F(Device, ListingsComeNewestFirst) {
  EXPECT_EQ(names("/"), (Names{"util", "lg", "no_open", "str", "inc", "msg"}));
  EXPECT_EQ(names("lg"), (Names{"dataoutcrc", "dataout", "dataincrc", "datain"}));
  EXPECT_EQ(names("/util"),
            (Names{"float", "enumstr", "enum", "boolw", "boolr", "u32hex9", "u32hex8", "u32hex6",
                   "u32hex4", "u32hex2", "u32hex", "u32", "s32", "data", "msg", "bool"}));

  vireo::Directory root(&client, "util/..");
  EXPECT_EQ(root.path(), "/");
  for (const vireo::Dirent& e : root.entries()) {
    const bool directory = e.name() == "util" || e.name() == "lg";
    EXPECT_EQ(e.isDirectory(), directory) << e.name();
  }
  EXPECT_EQ(root.entries().back().size(), 10u);  // msg

  client.setcwd("util");
  vireo::Directory here(&client);
  vireo::Directory there(&client, "/util");
  EXPECT_EQ(here.path(), "/util");
  // ASSERT, as the loop would otherwise index past the shorter list.
  ASSERT_EQ(here.entries().size(), there.entries().size());
  for (size_t i = 0; i < here.entries().size(); ++i) {
    EXPECT_EQ(here.entries()[i].name(), there.entries()[i].name());
  }
  // Relative to /util since the setcwd above, where u32 is a file.
  EXPECT_THROW(vireo::Directory(&client, "u32"), vireo::NotADirectoryError);
}

TEST_F(Device, StatReportsKindAndLength) {
  vireo::Fid dir(&client, "/util");
  EXPECT_TRUE(dir.isDirectory());
  vireo::Fid msg(&client, "/util/msg");
  const vireo::Dirent entry = msg.stat();
  EXPECT_FALSE(entry.isDirectory());
  EXPECT_EQ(entry.name(), "msg");
  EXPECT_EQ(entry.size(), 41u);
  EXPECT_EQ(entry.mode(), 0444u);
}

// The device's CRC files hold eight digits and a NUL that counts as content, so the expected text
// is nine bytes long.
std::string crcText(uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", crc);
  return std::string(text) + '\0';
}

TEST_F(Device, StreamsCarryEveryByte) {
  // 102400 bytes do not fit in one message, so the transfer is split; the pattern makes a piece
  // out of place change the CRC.
  std::string data(100 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  EXPECT_EQ(client.writeAll("/lg/datain", data), data.size());
  // Both sides start from 0. The device's CRC runs on over later transfers, so this value holds
  // for the first one to datain only.
  const uint32_t in = orlop::crc32Update(0, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_EQ(read("/lg/dataincrc"), crcText(in));

  const std::string out = read("/lg/dataout", 100 * 1024);
  ASSERT_EQ(out.size(), 100u * 1024u);
  const uint32_t crc = orlop::crc32Update(0, reinterpret_cast<const uint8_t*>(out.data()), out.size());
  EXPECT_EQ(read("/lg/dataoutcrc"), crcText(crc));
}

TEST_F(Device, PathsOfMoreThanSixteenNames) {
  std::string path;
  // 20 rounds give 40 names, 41 with msg. A 9P walk carries at most 16, so the path takes at least
  // three.
  for (int i = 0; i < 20; ++i) path += "lg/../";
  EXPECT_EQ(read(path + "msg"), "orlop test");
  EXPECT_EQ(read("/" + path + "util/msg"), "Do not multiply objects without necessity");
  client.setcwd(path + "util");
  EXPECT_EQ(client.cwd(), "/util");
  // The working directory is now /util, which has no lg: both paths fail at their first name,
  // though by text alone the second leads to /.
  EXPECT_EQ(failure(readAll, path + "missing"), "path not found");
  EXPECT_EQ(failure(readAll, path + "lg/../.."), "path not found");
}

TEST_F(Device, FileStreamReadsToTheEnd) {
  vireo::File file(&client, "/msg", vireo::OpenMode::read());
  std::string into;
  // At most 3 bytes from offset 2 of "orlop test". The limit ends this read, not the file, so
  // eof() stays false.
  EXPECT_EQ(file.readAll(into, 3, 2), 3);
  EXPECT_EQ(into, "lop");
  EXPECT_FALSE(file.eof());
  into.clear();
  // The 5 bytes left are fewer than the limit, so the end is reached, at 5 + 5 = 10.
  EXPECT_EQ(file.readAll(into, 100, 5), 5);
  EXPECT_EQ(into, " test");
  EXPECT_TRUE(file.eof());
  EXPECT_EQ(file.tell(), 10u);
  // The end flag stays until a read moves bytes.
  into.clear();
  EXPECT_EQ(file.readAll(into, 100, 0), 0);
  uint16_t count = 5;
  file.readAt(into, count, 0);
  EXPECT_EQ(into, "orlop");
  EXPECT_FALSE(file.eof());
}

TEST_F(Device, WriteAllAtAnOffsetStopsWhenNothingIsTaken) {
  client.writeAll("/str", std::string(60, '-'));
  // Opened without truncating, or the 60 dashes would be gone.
  vireo::File file(&client, "/str", vireo::OpenMode::write());
  file.seek(60);
  // Of eight bytes four are taken, which fill the file to 64; a write that takes none then ends
  // the loop without an error.
  EXPECT_EQ(file.writeAll("abcdefgh"), 4u);
  EXPECT_TRUE(file.eof());
  // Still the 60 given to seek(), not 64.
  EXPECT_EQ(file.tell(), 60u);
  EXPECT_EQ(read("/str"), std::string(60, '-') + "abcd");
}

}  // namespace
