// Directory reads across message-size boundaries, read for read against
// listings recorded before the directory fid kept its place as a node: the
// same entries, the same bytes, the same refusals.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/tests/harness.h"

namespace orlop_test {
namespace {

uint32_t lengthOf(orlop::StyxNode* node) { return static_cast<uint32_t>(node->entry.qid.path * 7); }
int readNothing(orlop::StyxFid* fid, uint16_t, uint32_t) { return orlop::replyRead(fid, 0, nullptr); }
int writeNothing(orlop::StyxFid*, uint16_t*, const uint8_t*, uint32_t) { return 0; }
const orlop::NodeHandlers file = {readNothing, writeNothing, nullptr, nullptr, lengthOf, nullptr};

constexpr int64_t ON = -1;  // the offset where this fid's last read ended

// A read, or (count 0) a switch of the read permission of the child made
// index-th, between reads.
struct Step {
  uint32_t fid;
  int64_t offset;
  uint32_t count;
  size_t child = 0;
};

struct Scenario {
  const char* title;
  uint32_t msize;                   // 0: no Tversion
  std::vector<size_t> nameLengths;  // oldest first
  std::vector<Step> steps;
  bool untilEnd = false;            // then fid 2 reads on with 512 until the end
};

// Distinct names of the given lengths: the creation index, padded with 'x'.
std::string nameOf(size_t index, size_t length) {
  std::string name = std::to_string(index);
  name.resize(length < name.size() ? name.size() : length, 'x');
  return name;
}

uint32_t fnv(const std::vector<uint8_t>& bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

// The names of the entries a read returned; a partial entry is a failure.
std::vector<std::string> namesIn(const Reply& r) {
  std::vector<std::string> names;
  for (uint32_t at = 0; at < r.m.count;) {
    styx::DirEntry e;
    char area[1024];
    const uint16_t used = styx::unpackDirEntry(r.m.data + at, static_cast<uint16_t>(r.m.count - at), e,
                                               area, sizeof area);
    EXPECT_NE(used, 0) << "a partial entry at " << at;
    if (used == 0) break;
    names.emplace_back(e.name);
    at += used;
  }
  return names;
}

// One line per read: what was asked, and the entries (index/name length)
// and a digest of the whole reply, or the refusal.
std::string render(const Reply* r, uint32_t fid, uint32_t offset, uint32_t count) {
  std::ostringstream line;
  line << fid << " @" << offset << " #" << count << " -> ";
  if (r == nullptr) return line.str() + "no reply";
  if (r->isError()) return line.str() + "error " + r->error();
  line << r->m.count << " [";
  const char* space = "";
  for (const std::string& name : namesIn(*r)) {
    line << space << std::stoul(name) << "/" << name.size();
    space = " ";
  }
  char digest[16];
  std::snprintf(digest, sizeof digest, "%08x", fnv(r->bytes));
  line << "] " << digest;
  return line.str();
}

std::string transcript(const Scenario& s) {
  Harness h;
  std::ostringstream out;
  out << "== " << s.title << "\n";
  if (s.msize != 0) {
    EXPECT_TRUE(isType(h.version(s.msize, "9P2000"), styx::Rversion));
  }
  orlop::StyxNode* dir = orlop::createDirectory(&h.server(), nullptr, "d");
  EXPECT_NE(dir, nullptr);
  std::vector<std::string> names;
  std::vector<orlop::StyxNode*> children;
  for (size_t i = 0; i < s.nameLengths.size(); ++i) names.push_back(nameOf(i, s.nameLengths[i]));
  for (const std::string& n : names) {
    children.push_back(orlop::createNode(&h.server(), dir, false, n.c_str(), &file, nullptr));
    EXPECT_NE(children.back(), nullptr) << n;
  }
  h.openPath(2, {"d"}, styx::OREAD);
  EXPECT_TRUE(isType(h.walk(1, 3, {"d"}), styx::Rwalk));
  EXPECT_TRUE(isType(h.open(3, styx::OREAD), styx::Ropen));
  uint32_t next[4] = {};
  auto read = [&](uint32_t fid, int64_t offset, uint32_t count) {
    const uint32_t at = offset == ON ? next[fid] : static_cast<uint32_t>(offset);
    const Reply* r = h.read(fid, at, count);
    if (r != nullptr && r->m.type == styx::Rread) next[fid] = at + r->m.count;
    out << render(r, fid, at, count) << "\n";
    return r != nullptr && r->m.type == styx::Rread && r->m.count > 0;
  };
  for (const Step& step : s.steps) {
    if (step.count == 0) {
      orlop::setNodeAccess(children[step.child], orlop::nodeReadable(children[step.child]) ? 0 : 1, -1);
      out << "switch " << step.child << "\n";
      continue;
    }
    read(step.fid, step.offset, step.count);
  }
  for (int i = 0; s.untilEnd && i < 10000 && read(2, ON, 512); ++i) {
  }
  return out.str();
}

// Entries of 128 bytes each: four fill 512 exactly.
const std::vector<size_t> FOUR_FILL(5, 61);
constexpr size_t LONGEST = orlop::MAX_NAME_LENGTH;  // an entry of 245 bytes

std::vector<size_t> growing(size_t n, size_t from) {
  std::vector<size_t> lengths;
  for (size_t i = 0; i < n; ++i) lengths.push_back(from + i % 40);
  return lengths;
}

std::vector<Scenario> scenarios() {
  return {
      {"entries that fill 512 exactly", 0, FOUR_FILL, {{2, 0, 512}, {2, ON, 512}, {2, ON, 512}}},
      {"count of one entry, one byte short of two, one byte short of one", 0, FOUR_FILL,
       {{2, 0, 128}, {2, ON, 255}, {2, ON, 256}, {2, ON, 127}, {2, ON, 128}, {2, ON, 128}}},
      {"counts above 512 give 512 at most", 0, growing(30, 1),
       {{2, 0, 600}, {2, ON, 8192}, {2, ON, 65535}, {2, ON, 513}, {2, ON, 511}}},
      {"longest names: two to a read", 0, std::vector<size_t>(5, LONGEST),
       {{2, 0, 512}, {2, ON, 489}, {2, ON, 490}, {2, ON, 512}, {2, ON, 512}}},
      {"longest names at the smallest msize: one to a read", orlop::MIN_MSIZE,
       std::vector<size_t>(3, LONGEST), {{2, 0, 512}, {2, ON, 512}, {2, ON, 512}, {2, ON, 512}}},
      {"a message size that splits a pair of entries", 300, growing(12, 90),
       {{2, 0, 512}, {2, ON, 512}, {2, ON, 512}, {2, ON, 512}, {2, ON, 512}, {2, ON, 512},
        {2, ON, 512}, {2, ON, 512}}},
      {"seeking: back to 0, to an earlier boundary, into an entry, to the end and past it", 0,
       FOUR_FILL,
       {{2, 0, 256}, {2, ON, 256}, {2, 0, 128}, {2, 256, 512}, {2, 128, 128}, {2, 100, 512},
        {2, 640, 512}, {2, 641, 512}, {2, 5000, 512}, {2, ON, 512}, {2, 384, 512}}},
      {"two fids read the one directory in turns", 0, growing(20, 10),
       {{2, 0, 300}, {3, 0, 200}, {2, ON, 300}, {3, ON, 200}, {3, ON, 512}, {2, ON, 512},
        {2, 0, 512}, {3, ON, 512}, {3, ON, 512}, {2, ON, 512}}},
      {"permissions switched between reads show in the entries not yet read", 0, growing(12, 20),
       {{2, 0, 200}, {0, 0, 0, 11}, {0, 0, 0, 3}, {2, ON, 200}, {0, 0, 0, 0}, {2, ON, 512},
        {2, 0, 512}}},
      {"an empty directory", 0, {}, {{2, 0, 512}, {2, ON, 512}, {2, 1, 512}}},
      {"a thousand entries of every size", 0, growing(1000, 2), {}, true},
      {"a thousand entries at the smallest msize", orlop::MIN_MSIZE, growing(1000, 40), {}, true},
  };
}

// The recorded transcripts, one per scenario, each starting "== title".
std::vector<std::string> recorded() {
  std::ifstream in(ORLOP_LISTINGS);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("== ", 0) == 0 || out.empty()) out.emplace_back();
    out.back() += line + "\n";
  }
  return out;
}

TEST(DirectoryListing, ReadsAsRecorded) {
  const std::vector<std::string> expected = recorded();
  const std::vector<Scenario> all = scenarios();
  ASSERT_EQ(expected.size(), all.size()) << ORLOP_LISTINGS;
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(transcript(all[i]), expected[i]);
}

// Children made while a listing is under way are not in it (they are newer
// than its place) and move none of the entries it has still to return.
TEST(DirectoryListing, ChildrenMadeBetweenReadsShiftNothing) {
  Harness h;
  orlop::StyxNode* dir = orlop::createDirectory(&h.server(), nullptr, "d");
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  for (size_t i = 0; i < 40; ++i) names.push_back(nameOf(i, 10 + i % 7));
  for (size_t i = 0; i < 30; ++i) {
    ASSERT_TRUE(orlop::createNode(&h.server(), dir, false, names[i].c_str(), &file, nullptr));
  }
  h.openPath(2, {"d"}, styx::OREAD);
  auto listing = [&](uint32_t fid, size_t between, size_t* made) {
    std::vector<std::string> listed;
    uint32_t offset = 0;
    for (int reads = 0; reads < 100; ++reads) {
      const Reply* r = h.read(fid, offset, 300);
      EXPECT_TRUE(isType(r, styx::Rread));
      if (r == nullptr || r->m.type != styx::Rread || r->m.count == 0) break;
      for (const std::string& name : namesIn(*r)) listed.push_back(name);
      offset += r->m.count;
      for (size_t i = 0; i < between && *made < names.size(); ++i, ++*made) {
        EXPECT_TRUE(orlop::createNode(&h.server(), dir, false, names[*made].c_str(), &file, nullptr));
      }
    }
    return listed;
  };
  size_t made = 30;
  const std::vector<std::string> during = listing(2, 2, &made);
  ASSERT_EQ(made, names.size()) << "every child was made between reads";
  EXPECT_EQ(during, std::vector<std::string>(names.rbegin() + 10, names.rend()));
  EXPECT_EQ(listing(2, 0, &made), std::vector<std::string>(names.rbegin(), names.rend()));
}

}  // namespace
}  // namespace orlop_test
