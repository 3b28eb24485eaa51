// A server over a small tree built by each test, driven with packed
// requests. The sink checks how every reply is framed and keeps it whole.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "server/orlop.h"

namespace orlop_test {

using orlop::StyxServer;
using styx::StyxMessage;

// One reply as the client would see it: head and data joined, unpacked.
struct Reply {
  std::vector<uint8_t> bytes;
  StyxMessage m;
  bool unpacked = false;

  bool isError() const { return m.type == styx::Rerror; }
  std::string error() const { return isError() && m.ename ? m.ename : ""; }
  std::string data() const {
    return m.data ? std::string(reinterpret_cast<const char*>(m.data), m.count) : "";
  }
};

class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  StyxServer& server() { return server_; }
  orlop::StyxNode* root() { return server_.root; }

  // Packs the record, feeds it to the server and returns the reply, or null
  // when nothing was sent. result holds serverInput's return value.
  const Reply* send(const StyxMessage& request);
  // Feeds raw bytes (rewritten in place, so they are copied first).
  int sendRaw(std::vector<uint8_t> bytes);
  // Every reply the request brought, in order: held reads answered by it too.
  std::vector<const Reply*> sendAll(const StyxMessage& request);
  size_t replyCount() const { return replies_.size(); }
  // Replies from index first on, such as those a post sent outside any request.
  std::vector<const Reply*> repliesFrom(size_t first) const;
  int result = 0;

  const Reply* version(uint32_t msize, const char* version, uint16_t tag = 1);
  const Reply* attach(uint32_t fid);
  const Reply* walk(uint32_t fid, uint32_t newfid, std::initializer_list<const char*> names);
  const Reply* open(uint32_t fid, uint8_t mode);
  const Reply* read(uint32_t fid, uint32_t offset, uint32_t count);
  const Reply* write(uint32_t fid, uint32_t offset, const std::string& data);
  const Reply* clunk(uint32_t fid);
  const Reply* remove(uint32_t fid);
  const Reply* stat(uint32_t fid);
  const Reply* wstat(uint32_t fid, const std::vector<uint8_t>& entry);

  // Attaches fid 1 and walks a fresh fid to path, opening it with mode.
  // Fails the test unless both succeed.
  void openPath(uint32_t fid, std::initializer_list<const char*> path, uint8_t mode);
  // Reads from offset 0 on with count until an empty Rread; the whole text.
  std::string readAll(uint32_t fid, uint32_t count);

 private:
  static int sink(StyxServer* server, uint16_t headLength, const uint8_t* head,
                  uint16_t dataLength, const uint8_t* data);

  StyxServer server_;
  std::vector<std::unique_ptr<Reply>> replies_;
};

// Expects an Rerror with the given text.
::testing::AssertionResult isError(const Reply* r, const char* text);
// Expects a reply of the given type.
::testing::AssertionResult isType(const Reply* r, uint8_t type);

// A Twstat entry that changes nothing; tests poke single fields.
std::vector<uint8_t> untouchedEntry();

}  // namespace orlop_test
