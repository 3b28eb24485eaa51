/*
 * Checks that making a vireo::Error records its text and code for the calling thread, where
 * lastError() reads them back, while copies record nothing. Statement order matters: each check
 * sees what the latest error made on its thread left behind. The thread tests join before they
 * compare.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client/vireo.h"

namespace {

TEST(LastError, StartsAsNoErrorOnEveryThread) {
  std::string message;
  int code = 1;
  // A new thread, since the main one may still hold an error from an earlier test.
  std::thread fresh([&] {
    message = vireo::lastError().message();
    code = vireo::lastError().code();
  });
  fresh.join();
  EXPECT_EQ(message, "no error");
  EXPECT_EQ(code, 0);
}

TEST(LastError, RecordsEveryMadeErrorButNotCopies) {
  vireo::Error made("server text", -1);
  EXPECT_EQ(vireo::lastError().message(), "server text");
  EXPECT_EQ(vireo::lastError().code(), -1);

  vireo::Error coded(42);
  EXPECT_EQ(vireo::lastError().message(), "coded error");
  EXPECT_EQ(vireo::lastError().code(), 42);

  vireo::Error copy(made);
  // Neither the default constructor nor copying and assigning records anything: 42 is still the
  // last error below.
  vireo::Error assigned;
  assigned = made;
  EXPECT_EQ(copy.message(), "server text");
  EXPECT_EQ(assigned.message(), "server text");
  EXPECT_EQ(vireo::lastError().message(), "coded error");
  EXPECT_EQ(vireo::lastError().code(), 42);
}

TEST(LastError, KindsCarryTheirTextAndAreCaughtAsError) {
  struct Case {
    void (*raise)();
    const char* text;
  };
  const Case cases[] = {
      {[] { throw vireo::NotConnectedError(); }, "not connected"},
      {[] { throw vireo::NotADirectoryError(); }, "not a directory"},
      {[] { throw vireo::CannotConnectError(); }, "cannot connect"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      // Without this, a raise that returns would pass unnoticed.
      ADD_FAILURE() << c.text << " not thrown";
    } catch (const vireo::Error& e) {
      EXPECT_EQ(e.message(), c.text);
      EXPECT_EQ(e.code(), -1);
      EXPECT_EQ(vireo::lastError().message(), c.text);
      EXPECT_EQ(vireo::lastError().code(), -1);
    }
  }
}

TEST(LastError, IsKeptPerThread) {
  vireo::Error here("on the main thread", -1);
  std::string seen;
  std::thread other([&] {
    vireo::Error there("on another thread", -1);
    seen = vireo::lastError().message();
  });
  other.join();
  EXPECT_EQ(seen, "on another thread");
  EXPECT_EQ(vireo::lastError().message(), "on the main thread");
}

}  // namespace
