// Two clients sharing one connection to a test device, each with its own
// working directory and files: run on every transport.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "client/connection.h"
#include "client/vireo.h"

namespace vireotest {

inline std::string readBack(vireo::Client& client, const std::string& path) {
  std::string into;
  client.readAll(path, into, 100);
  return into;
}

inline void checkTwoClientsKeepApart(vireo::Connection& connection) {
  vireo::Client first(&connection);
  vireo::Client second(&connection);
  const std::set<uint32_t> fids = {first.rootFid(), first.cwdFid(), second.rootFid(),
                                   second.cwdFid()};
  EXPECT_EQ(fids.size(), 4u);

  first.setcwd("util");
  // Relative paths follow each client's own working directory.
  EXPECT_EQ(first.writeAll("u32", "4242"), 4u);
  EXPECT_EQ(second.writeAll("str", "second's"), 8u);
  EXPECT_EQ(first.cwd(), "/util");
  EXPECT_EQ(second.cwd(), "/");
  EXPECT_EQ(readBack(first, "u32"), "4242");
  EXPECT_EQ(readBack(second, "util/u32"), "4242");
  EXPECT_EQ(readBack(second, "str"), "second's");
  EXPECT_EQ(readBack(first, "/str"), "second's");

  // An open file of one goes on while the other comes and goes.
  vireo::File held(&first, "/str", vireo::OpenMode::read());
  { vireo::Client third(&connection); }
  std::string into;
  held.readAll(into, 100, 0);
  EXPECT_EQ(into, "second's");
}

}  // namespace vireotest
