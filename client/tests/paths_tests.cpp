/*
 * Checks the path helpers on text alone, without a client or device: splitting into names,
 * resolving dots, joining names and taking the last one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/vireo.h"

namespace {

using Names = std::vector<std::string>;

TEST(Paths, SplitDropsEmptyNamesOnly) {
  const struct {
    const char* path;
    Names names;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"///", {}},
      {"//a///b/", {"a", "b"}},
      {"a", {"a"}},
      {"/util/../msg", {"util", "..", "msg"}},
      {"./x/.", {".", "x", "."}},
  };
  for (const auto& c : cases) {
    // A name already there shows that splitPath() appends to the list instead of replacing it.
    Names names{"kept"};
    vireo::splitPath(c.path, names);
    Names expected{"kept"};
    expected.insert(expected.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(names, expected) << c.path;
  }
}

TEST(Paths, NormaliseResolvesDotsByText) {
  // A .. with nothing before it is dropped, so ../a gives a; a path without a leading slash can
  // end up empty, as a/.. does.
  const struct {
    const char* path;
    const char* normal;
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},
      {"/..", "/"},
      {"//util//", "/util"},
      {"a/..", ""},
      {"a/b/../../c/", "c"},
      {"../a", "a"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    vireo::normalisePath(path);
    EXPECT_EQ(path, c.normal) << c.path;
  }
}

TEST(Paths, JoinAppendsWithSeparators) {
  // Already ends in a slash, so none is added before a.
  std::string into = "/";
  vireo::joinNames({}, into);
  EXPECT_EQ(into, "/");
  vireo::joinNames({"a", "b", "c"}, into);
  EXPECT_EQ(into, "/a/b/c");
}

TEST(Paths, LastNameIsNotNormalised) {
  EXPECT_EQ(vireo::lastName("/util/u32"), "u32");
  EXPECT_EQ(vireo::lastName("util/.."), "..");
  EXPECT_EQ(vireo::lastName("//"), "");
  EXPECT_EQ(vireo::lastName(""), "");
}

}  // namespace
