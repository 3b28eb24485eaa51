// A carrier serves whatever DeviceSource it is given: each connection builds
// a tree of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/vireo.h"
#include "transport/device_source.h"
#include "transport/local_connection.h"

namespace {

// Builds a tree holding one text file, hello. builds counts attempts, failed ones included, and
// failBuild makes build() give up before it touches the server.
class OneFile : public DeviceSource {
 public:
  bool failBuild = false;
  int builds = 0;

  bool build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) override {
    ++builds;
    if (failBuild || orlop::serverInit(&server, nullptr, sink, context) != 0) return false;
    if (orlop::createTextFile(&server, nullptr, "hello", "from a source") == nullptr) {
      // serverInit() has succeeded by now, so the half-built server is released before the failure
      // is reported.
      orlop::serverRelease(&server);
      return false;
    }
    return true;
  }
};

TEST(DeviceSource, EachLocalConnectionBuildsItsOwnTree) {
  auto source = std::make_shared<OneFile>();
  LocalConnection first(source);
  LocalConnection second(source);
  EXPECT_EQ(source->builds, 2);
  vireo::Client client(&first);
  std::string text;
  // "from a source" is 13 bytes long.
  EXPECT_EQ(client.readAll("hello", text, 100), 13);
  EXPECT_EQ(text, "from a source");
  vireo::Client other(&second);
  // The second connection lists a root of its own, with hello as its one entry.
  EXPECT_EQ(vireo::Directory(&other, "/").entries().size(), 1u);
}

TEST(DeviceSource, ABuildThatFailsIsACannotConnectError) {
  auto source = std::make_shared<OneFile>();
  source->failBuild = true;
  EXPECT_THROW(LocalConnection connection(source), vireo::CannotConnectError);
  // An explicit null source is refused too, unlike leaving the argument out, which the next test
  // covers.
  EXPECT_THROW(LocalConnection connection(nullptr), vireo::CannotConnectError);
}

TEST(DeviceSource, TheDefaultIsTheTestDevice) {
  LocalConnection connection;
  vireo::Client client(&connection);
  std::string text;
  client.readAll("msg", text, 100);
  EXPECT_EQ(text, "orlop test");
}

}  // namespace
