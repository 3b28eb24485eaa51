// The device's algorithms against independent references, and what the
// transcript cannot show: arbitrary piece sizes, threads, the console trace
// and running out of memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/alloc.h"
#include "server/platform.h"
#include "server/testdevice/shared_values.h"
#include "server/testdevice/testdevice.h"
#include "server/testdevice/tests/transcript.h"
#include "wire/styx.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Works bit by bit without a table, so it shares no shortcut with a faster implementation. The
// value starts as all ones and is inverted at the end.
uint32_t bitwiseCrc32(const Bytes& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial is
    // applied only when a 1 is shifted out: 2 becomes 1, while 1 becomes 0xEDB88320.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string crcText(uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", crc);
  // The CRC files hold eight hex digits and a closing zero byte, nine bytes in all; the length-1
  // string adds that zero.
  return std::string(text, 8) + std::string(1, '\0');
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Marsaglia's generator as published, from a given state.
struct ReferenceMwc {
  uint32_t z, w;
  Bytes next(size_t count) {
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
      z = 36969u * (z & 0xFFFFu) + (z >> 16);
      w = 18000u * (w & 0xFFFFu) + (w >> 16);
      // Only the low byte is kept, and z << 16 does not reach it, so the output depends on w
      // alone. z still has to advance because the tests compare the whole state.
      out.push_back(static_cast<uint8_t>((z << 16) + w));
    }
    return out;
  }
};

ReferenceMwc currentGenerator() {
  // The two words are shared by the process, so they are copied together under the guard. The copy
  // predicts later output only while nothing else draws from the generator.
  orlop::PlatformGuard guard;
  return {orlop::testdevice::sharedValues.mwcZ, orlop::testdevice::sharedValues.mwcW};
}

TEST(Crc32Update, KnownVectorsWholeAndSplitAnywhere) {
  struct Case {
    const char* text;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123", 0x884863D2u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases) {
    const auto* data = reinterpret_cast<const uint8_t*>(c.text);
    const size_t n = std::strlen(c.text);
    EXPECT_EQ(orlop::crc32Update(0, data, n), c.crc) << c.text;
    // Both ends are included, so an empty first and an empty second piece are tried as well.
    for (size_t cut = 0; cut <= n; ++cut) {
      uint32_t crc = orlop::crc32Update(0, data, cut);
      EXPECT_EQ(orlop::crc32Update(crc, data + cut, n - cut), c.crc) << c.text << " cut " << cut;
    }
  }
}

TEST(Crc32Update, MatchesBitwiseReferenceForEveryByteValue) {
  Bytes all;
  // Since 7 is odd, b * 7 runs through all 256 byte values in each round, in a mixed order that
  // round shifts by one.
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b * 7 + round));
  EXPECT_EQ(orlop::crc32Update(0, all.data(), all.size()), bitwiseCrc32(all));
  for (int b = 0; b < 256; ++b) {
    Bytes one(1, static_cast<uint8_t>(b));
    EXPECT_EQ(orlop::crc32Update(0, one.data(), 1), bitwiseCrc32(one)) << b;
  }
}

TEST(Crc32Update, NullDataGivesZero) {
  // Null data gives 0 even with a running CRC and a count, while an empty piece at a real address
  // leaves the CRC as it was.
  EXPECT_EQ(orlop::crc32Update(0x12345678u, nullptr, 5), 0u);
  EXPECT_EQ(orlop::crc32Update(0x12345678u, reinterpret_cast<const uint8_t*>("x"), 0),
            0x12345678u);
}

TEST(MwcFill, ContinuesOneStreamAcrossPieces) {
  ReferenceMwc reference = currentGenerator();
  Bytes got;
  for (int count : {1, 0, 3, 250, 4096, 17}) {
    const auto piece = static_cast<uint16_t>(count);
    // One byte more than requested, as a marker that shows a write past the end. It also gives the
    // piece of length 0 a real address.
    Bytes buffer(piece + 1u, 0xEE);
    orlop::mwcFill(buffer.data(), piece);
    EXPECT_EQ(buffer.back(), 0xEE) << "wrote past " << piece << " bytes";
    got.insert(got.end(), buffer.begin(), buffer.end() - 1);
  }
  EXPECT_EQ(got, reference.next(got.size()));
  ReferenceMwc after = currentGenerator();
  // Equal bytes alone would miss extra values drawn and thrown away; comparing the state catches
  // them.
  EXPECT_EQ(after.z, reference.z);
  EXPECT_EQ(after.w, reference.w);
}

// A client of one device in its own server object, speaking records.
class Session {
 public:
  Session() {
    // A constructor cannot use the ASSERT macros usefully, so the outcome is stored and each test
    // checks ready() first.
    built_ = device_.rebuild();
    attached_ = run("Tattach tag=1 fid=1 afid=NOFID \"nobody\" \"\"") == "Rattach tag=1 (80 0 0)";
  }
  bool ready() const { return built_ && attached_; }

  std::string run(const std::string& line) { return device_.run(line); }

  bool open(uint32_t fid, std::vector<const char*> names, uint8_t mode) {
    styx::StyxMessage m;
    m.type = styx::Twalk;
    m.tag = 1;
    m.fid = 1;
    m.newfid = fid;
    m.nwname = static_cast<uint16_t>(names.size());
    for (size_t i = 0; i < names.size(); ++i) m.wname[i] = names[i];
    styx::StyxMessage reply;
    // A walk that stops partway still answers Rwalk, but with fewer qids and without creating the
    // new fid, so the count must match.
    if (!send(m, reply) || reply.type != styx::Rwalk || reply.nwqid != names.size()) return false;
    // Starts from an empty message so that nothing of the walk is carried into the Topen.
    m = styx::StyxMessage();
    m.type = styx::Topen;
    m.tag = 1;
    m.fid = fid;
    m.mode = mode;
    return send(m, reply) && reply.type == styx::Ropen;
  }

  // The data of the Rread, or the reply line when it is something else.
  Bytes read(uint32_t fid, uint32_t offset, uint32_t count, std::string* failure = nullptr) {
    styx::StyxMessage m;
    m.type = styx::Tread;
    m.tag = 1;
    m.fid = fid;
    m.offset = offset;
    m.count = count;
    styx::StyxMessage reply;
    if (!send(m, reply) || reply.type != styx::Rread) {
      // The result is empty both for a failed read and for a read of no bytes; this text is how a
      // caller tells them apart.
      if (failure) *failure = transcript::formatReply(device_.replies().at(0));
      return {};
    }
    // The data is copied out because reply points into reply_, which the next request replaces.
    return Bytes(reply.data, reply.data + reply.count);
  }

  uint32_t write(uint32_t fid, const Bytes& data) {
    styx::StyxMessage m;
    m.type = styx::Twrite;
    m.tag = 1;
    m.fid = fid;
    m.count = static_cast<uint32_t>(data.size());
    m.data = data.data();
    styx::StyxMessage reply;
    // ~0u cannot be mistaken for a real count, which has to fit in a message of at most 65535
    // bytes.
    if (!send(m, reply) || reply.type != styx::Rwrite) return ~0u;
    return reply.count;
  }

  orlop::StyxServer& server() { return device_.server(); }

 private:
  bool send(const styx::StyxMessage& m, styx::StyxMessage& reply) {
    Bytes bytes(styx::messageSize(m));
    if (bytes.empty() || styx::packMessage(m, bytes.data(), bytes.size()) != bytes.size())
      return false;
    device_.exchange(bytes);
    // Exactly one reply is required; silence or a second reply counts as failure.
    if (device_.replies().size() != 1) return false;
    // Kept in the session because the unpacked reply refers to these bytes. It stays valid until
    // the next send.
    reply_ = device_.replies()[0];
    return styx::unpackMessage(reply_.data(), static_cast<uint16_t>(reply_.size()), reply) != 0;
  }

  transcript::Device device_;
  Bytes reply_;
  bool built_ = false;
  bool attached_ = false;
};

TEST(DataOut, CrcCoversExactlyTheBytesReadInAnyPieces) {
  Session s;
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.open(10, {"lg", "dataout"}, styx::OREAD));
  ASSERT_TRUE(s.open(11, {"lg", "dataoutcrc"}, styx::OREAD));
  // Taken before the first read, so that the reference and the device start from the same state.
  ReferenceMwc reference = currentGenerator();
  Bytes got;
  // 65535 is lowered by the server so that the Rread fits in a message.
  const uint32_t counts[] = {1, 7, 0, 100, 4000, 65535, 2};
  const size_t expected[] = {1, 7, 0, 100, 4000, 65535 - styx::RREADHEAD, 2};
  for (size_t i = 0; i < sizeof counts / sizeof counts[0]; ++i) {
    // The offsets do not match the bytes already read, on purpose: the file is a stream that
    // continues regardless of offset.
    Bytes piece = s.read(10, static_cast<uint32_t>(i * 1000), counts[i]);
    EXPECT_EQ(piece.size(), expected[i]) << "count " << counts[i];
    got.insert(got.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(got, reference.next(got.size()));
  // Asking for 100 bytes returns the whole nine-byte text in one read.
  Bytes crc = s.read(11, 0, 100);
  EXPECT_EQ(std::string(crc.begin(), crc.end()), crcText(bitwiseCrc32(got)));
}

TEST(DataOut, AnswersIoErrorWithoutMemoryAndLeavesTheCrc) {
  Session s;
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.open(10, {"lg", "dataout"}, styx::OREAD));
  ASSERT_TRUE(s.open(11, {"lg", "dataoutcrc"}, styx::OREAD));
  ReferenceMwc before = currentGenerator();
  // Every allocation fails, but only around this one read. The return type must be written out, or
  // the lambda would return nullptr_t and not convert to an allocator.
  orlop::Allocator previous = orlop::setAllocator([](size_t) -> void* { return nullptr; });
  std::string failure;
  s.read(10, 0, 16, &failure);
  orlop::setAllocator(previous);
  EXPECT_EQ(failure, "Rerror tag=1 \"i/o error\"");
  ReferenceMwc after = currentGenerator();
  // An unchanged state means that no random bytes were drawn for a read that could not be
  // answered.
  EXPECT_EQ(after.z, before.z);
  EXPECT_EQ(after.w, before.w);
  Bytes crc = s.read(11, 0, 100);
  EXPECT_EQ(std::string(crc.begin(), crc.end()), crcText(0));
}

TEST(DataIn, CrcOfAllBytesWrittenWhateverThePieces) {
  Session s;
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.open(10, {"lg", "datain"}, styx::OWRITE));
  ASSERT_TRUE(s.open(11, {"lg", "dataincrc"}, styx::OREAD));
  Bytes all;
  for (size_t piece : {1u, 0u, 255u, 3u, 30000u, 64u}) {
    Bytes data(piece);
    // all.size() stays fixed within a piece and moves on between pieces, so the pieces start with
    // different values.
    for (size_t i = 0; i < piece; ++i) data[i] = static_cast<uint8_t>(all.size() + i * 31);
    EXPECT_EQ(s.write(10, data), piece);
    all.insert(all.end(), data.begin(), data.end());
  }
  Bytes crc = s.read(11, 0, 100);
  EXPECT_EQ(std::string(crc.begin(), crc.end()), crcText(bitwiseCrc32(all)));
}

// Several devices served at once from different threads: the shared counter
// loses no increment and hands out no value twice; each device's CRCs cover
// only its own bytes.
TEST(TwoDevices, ServedFromTwoThreadsAtOnce) {
  constexpr int READS = 300;
  struct Outcome {
    // The threads only collect results here; all checks run after the joins, in the main thread.
    bool ready = false;
    std::vector<long> counterValues;
    Bytes written, readOut;
    std::string inCrc, outCrc;
  };
  auto serve = [](Outcome& out, uint8_t salt) {
    Session s;
    out.ready = s.ready() && s.open(10, {"inc"}, styx::OREAD) &&
                s.open(11, {"lg", "datain"}, styx::OWRITE) &&
                s.open(12, {"lg", "dataout"}, styx::OREAD) &&
                s.open(13, {"lg", "dataincrc"}, styx::OREAD) &&
                s.open(14, {"lg", "dataoutcrc"}, styx::OREAD);
    if (!out.ready) return;
    for (int i = 0; i < READS; ++i) {
      Bytes text = s.read(10, 0, 20);
      out.counterValues.push_back(std::stol(std::string(text.begin(), text.end())));
      // Pieces are 1 to 5 bytes long, and the salts differ, so at the same step the two devices
      // get different bytes and a CRC mixed across devices would show.
      Bytes data(1 + i % 5, static_cast<uint8_t>(salt + i));
      s.write(11, data);
      out.written.insert(out.written.end(), data.begin(), data.end());
      Bytes piece = s.read(12, 0, static_cast<uint32_t>(1 + i % 9));
      out.readOut.insert(out.readOut.end(), piece.begin(), piece.end());
    }
    Bytes in = s.read(13, 0, 100), outCrc = s.read(14, 0, 100);
    out.inCrc.assign(in.begin(), in.end());
    out.outCrc.assign(outCrc.begin(), outCrc.end());
  };
  Outcome a, b;
  // std::thread copies its arguments, so std::ref is needed for the results to reach a and b.
  std::thread first(serve, std::ref(a), uint8_t{0x10});
  std::thread second(serve, std::ref(b), uint8_t{0x80});
  first.join();
  second.join();
  ASSERT_TRUE(a.ready && b.ready);

  std::vector<long> values = a.counterValues;
  values.insert(values.end(), b.counterValues.begin(), b.counterValues.end());
  std::sort(values.begin(), values.end());
  ASSERT_EQ(values.size(), 2u * READS);
  // Once sorted, the 600 values must be consecutive: a duplicate or a lost increment breaks the
  // row. The start is not assumed, because earlier reads in the process may have moved the
  // counter.
  for (size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i], values[0] + long(i));
  for (const Outcome* o : {&a, &b}) {
    EXPECT_EQ(o->inCrc, crcText(bitwiseCrc32(o->written)));
    // The threads share one generator, so the bytes each device gets cannot be predicted, but its
    // CRC must still match what it handed out.
    EXPECT_EQ(o->outCrc, crcText(bitwiseCrc32(o->readOut)));
  }
}

// Runs body with standard output going to a temporary file; returns what it printed.
template <typename Body>
std::string printedBy(Body body) {
  // Sends out what is already buffered, which would otherwise land in the temporary file.
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return "no temporary file";
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(file), STDOUT_FILENO);
  body();
  // Must come before the descriptor is restored, or the buffered output of body would go to the
  // real standard output.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // The duplicated descriptor shares its position with file, which now stands at the end of the
  // output.
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

TEST(AccessSwitches, ReadSwitchPrintsTheNewModeOfBool) {
  Session s;
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(s.open(10, {"util", "boolr"}, styx::OWRITE));
  ASSERT_TRUE(s.open(11, {"util", "boolw"}, styx::OWRITE));
  std::string printed = printedBy([&] {
    s.write(10, bytesOf("0"));
    s.write(10, bytesOf("1"));
    s.write(11, bytesOf("0"));
    s.write(10, bytesOf("0"));
    s.write(10, bytesOf("1"));
    s.write(11, bytesOf("1"));
    s.write(10, bytesOf("x"));
  });
  // Only the writes to boolr print. They take the read bits away (222), give them back (666), and
  // do so again after boolw has removed the write bits (0, then 444). The "x" prints nothing.
  EXPECT_EQ(printed, "222\n666\n0\n444\n");
}

// Fails every allocation after the first `allowed` ones.
size_t allowedAllocations;
void* countdownAllocator(size_t size) {
  if (allowedAllocations == 0) return nullptr;
  --allowedAllocations;
  return std::calloc(1, size);
}

// The build needs a sink, but this test sends no requests, so replies are dropped.
int silentSink(orlop::StyxServer*, uint16_t, const uint8_t*, uint16_t, const uint8_t*) {
  return 0;
}

TEST(BuildTestDevice, RunningOutOfMemoryAnywhereLeavesNoHalfBuiltDevice) {
  orlop::StyxServer server;
  size_t allowed = 0;
  // Each round allows one allocation more, so the failure moves through every allocation of the
  // build in turn until one build gets all it needs.
  for (;; ++allowed) {
    ASSERT_LT(allowed, 1000u) << "the build never succeeded";
    allowedAllocations = allowed;
    orlop::Allocator previous = orlop::setAllocator(countdownAllocator);
    orlop::StyxServer* built = orlop::buildTestDevice(server, silentSink, nullptr);
    orlop::setAllocator(previous);
    if (built != nullptr) break;
    // The same server object goes into the next round, so a failed build must leave neither a tree
    // nor device state behind.
    EXPECT_EQ(server.root, nullptr) << "after " << allowed << " allocations";
    EXPECT_EQ(server.device, nullptr) << "after " << allowed << " allocations";
  }
  // The root, 26 nodes, the index and the device state at the least.
  EXPECT_GE(allowed, 28u);
  // The root has path 0 and the 26 nodes take 1 to 26, which makes 27 the next free path.
  EXPECT_EQ(server.nextPath, 27u);
  orlop::serverRelease(&server);
}

}  // namespace
