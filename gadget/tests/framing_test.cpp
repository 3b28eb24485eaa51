// Requests gathered from OUT reads, and the length replies go out as.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gadget/framing.h"

namespace {

using gadget::RequestAssembler;

// A request of size bytes: its size prefix, then a counting pattern.
std::vector<uint8_t> request(uint32_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(size >> (8 * i));
  return bytes;
}

// The host's transfer of a request: the bytes, then filler to the smallest
// multiple of the packet size above them.
std::vector<uint8_t> hostTransfer(const std::vector<uint8_t>& bytes, size_t packet) {
  std::vector<uint8_t> transfer = bytes;
  transfer.resize((bytes.size() / packet + 1) * packet, gadget::kFiller);
  return transfer;
}

// Feeds a transfer to the assembler as a device controller would: each read
// takes what it asked for, or what is left. Returns the outcomes.
std::string feed(RequestAssembler& assembler, const std::vector<uint8_t>& transfer,
                 std::vector<uint8_t>* got = nullptr) {
  std::string outcomes;
  size_t at = 0;
  while (at < transfer.size()) {
    const size_t n = std::min(assembler.nextRead(), transfer.size() - at);
    const RequestAssembler::Outcome outcome = assembler.add(transfer.data() + at, n);
    at += n;
    outcomes += "MRD"[outcome];
    if (outcome == RequestAssembler::kRequest && got != nullptr) {
      got->assign(assembler.request(), assembler.request() + assembler.requestSize());
    }
  }
  return outcomes;
}

TEST(RequestAssembler, GathersRequestsOfEverySizeAndDropsTheFiller) {
  struct Case {
    size_t packet;
    uint32_t size;
    const char* outcomes;  // M more, R request, D discarded, one per read
  };
  const Case cases[] = {
      {64, 7, "R"},       {64, 11, "R"},     {64, 63, "R"},   {64, 64, "MR"},
      {64, 65, "MR"},     {64, 100, "MR"},   {64, 128, "MMR"}, {64, 129, "MR"},
      {512, 11, "R"},     {512, 512, "MR"},  {512, 600, "MR"}, {512, 8192, "MMR"},
      {512, 65535, "MR"}, {64, 65535, "MR"},
  };
  for (const Case& c : cases) {
    RequestAssembler assembler(c.packet);
    const std::vector<uint8_t> bytes = request(c.size);
    std::vector<uint8_t> got;
    EXPECT_EQ(feed(assembler, hostTransfer(bytes, c.packet), &got), c.outcomes)
        << c.size << " bytes in packets of " << c.packet;
    EXPECT_EQ(got, bytes) << c.size << " bytes in packets of " << c.packet;
    EXPECT_EQ(assembler.nextRead(), c.packet) << "the next request starts with one packet";
  }
}

TEST(RequestAssembler, DropsWhatCannotBeARequestAndGoesOn) {
  const std::vector<uint8_t> good = request(20);
  struct Case {
    const char* why;
    std::vector<uint8_t> transfer;
  };
  std::vector<uint8_t> truncated = request(200);
  truncated.resize(64 + 10);  // a short packet before the request's end
  const Case cases[] = {
      {"a packet of filler", std::vector<uint8_t>(64, gadget::kFiller)},
      {"a zero-length packet", {}},
      {"a short packet of three bytes", {9, 0, 0}},
      {"a size below the smallest message", {6, 0, 0, 0, 1, 2}},
      {"a size above the largest message", {0, 0, 1, 0, 1, 2, 3, 4}},
      {"a short packet before the request's end", truncated},
  };
  for (const Case& c : cases) {
    RequestAssembler assembler(64);
    std::string outcomes;
    if (c.transfer.empty()) {
      outcomes = "MRD"[assembler.add(nullptr, 0)];
    } else {
      outcomes = feed(assembler, c.transfer);
    }
    EXPECT_EQ(outcomes.back(), 'D') << c.why;
    std::vector<uint8_t> got;
    EXPECT_EQ(feed(assembler, hostTransfer(good, 64), &got), "R") << c.why;
    EXPECT_EQ(got, good) << c.why;
  }
}

TEST(RequestAssembler, AReadNeverTakesMoreThanItAskedFor) {
  RequestAssembler assembler(64);
  std::vector<uint8_t> bytes = request(11);
  bytes.resize(200, gadget::kFiller);
  EXPECT_EQ(assembler.add(bytes.data(), bytes.size()), RequestAssembler::kRequest);
  EXPECT_EQ(assembler.requestSize(), 11);
}

TEST(ReplyTransferLength, EndsWhereTheHostsReadsEnd) {
  struct Case {
    size_t size, packet, length;
  };
  const Case cases[] = {{7, 64, 64},     {11, 64, 64},     {63, 64, 64},    {64, 64, 64},
                        {65, 64, 128},   {100, 64, 128},   {128, 64, 192},  {11, 512, 512},
                        {512, 512, 512}, {513, 512, 1024}, {1024, 512, 1536},
                        {65535, 512, 65536}};
  for (const Case& c : cases) {
    EXPECT_EQ(gadget::replyTransferLength(c.size, c.packet), c.length)
        << c.size << " bytes in packets of " << c.packet;
  }
}

}  // namespace
