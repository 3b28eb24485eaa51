/*
 * Runs a server inside the test process by packing requests, feeding them to serverInput and
 * collecting what comes back. The typed calls fill in a StyxMessage and pass it to send; the
 * server answers through sink, which checks the framing and appends the reply to replies_. Whether
 * a request was answered is judged by comparing the length of replies_ before and after
 * serverInput, so replies are only ever appended. Each one is held by its own pointer, so a Reply
 * handed to a test stays valid until the harness is destroyed.
 */
#include "server/tests/harness.h"

#include <cstring>

namespace orlop_test {

// The last argument comes back to sink as server->context. EXPECT is used because a constructor
// cannot contain an ASSERT.
Harness::Harness() {
  EXPECT_EQ(orlop::serverInit(&server_, nullptr, sink, this), 0);
}

// This body runs before the members are destroyed, so replies_ still exists while the server is
// released.
Harness::~Harness() { orlop::serverRelease(&server_); }

// Static, so that it can be passed as a plain function; it finds its harness through the context.
// The checks are EXPECTs because ASSERT needs a function returning void, so a badly framed reply
// is still stored and counted.
int Harness::sink(StyxServer* server, uint16_t headLength, const uint8_t* head,
                  uint16_t dataLength, const uint8_t* data) {
  auto* self = static_cast<Harness*>(server->context);
  EXPECT_EQ(server, &self->server_);
  EXPECT_GE(headLength, styx::HEADERSIZE);
  // The size is little-endian: bytes 0B 01 00 00 give 11 + 256 = 267. The top byte is widened
  // first because shifting it by 24 as an int could reach the sign bit.
  const uint32_t size = head[0] | (head[1] << 8) | (head[2] << 16) | (uint32_t(head[3]) << 24);
  EXPECT_EQ(size, uint32_t(headLength) + dataLength) << "size field counts head and data";
  EXPECT_LE(size, server->msize) << "reply larger than the negotiated message size";
  // Only an Rread may bring its payload as a separate part; any other reply must be complete in
  // its head.
  if (head[4] == styx::Rread) {
    EXPECT_EQ(headLength, styx::RREADHEAD);
  } else {
    EXPECT_EQ(dataLength, 0);
    EXPECT_EQ(data, nullptr);
  }
  if (dataLength > 0) {
    EXPECT_NE(data, nullptr);
  }
  auto reply = std::make_unique<Reply>();
  reply->bytes.assign(head, head + headLength);
  if (dataLength > 0 && data != nullptr) reply->bytes.insert(reply->bytes.end(), data, data + dataLength);
  const auto total = static_cast<uint16_t>(reply->bytes.size());
  // Unpacking waits until head and data are joined, and must consume exactly the whole length, so
  // trailing bytes count as a failure.
  reply->unpacked = styx::unpackMessage(reply->bytes.data(), total, reply->m) == total;
  EXPECT_TRUE(reply->unpacked) << "reply does not unpack";
  self->replies_.push_back(std::move(reply));
  return 0;
}

// Allows at most one reply, whose tag must be the request's. A request that may also release held
// reads belongs in sendAll.
const Reply* Harness::send(const StyxMessage& request) {
  const uint16_t size = styx::messageSize(request);
  EXPECT_NE(size, 0) << "request cannot be packed";
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(styx::packMessage(request, bytes.data(), bytes.size()), size);
  const size_t before = replies_.size();
  result = orlop::serverInput(&server_, size, bytes.data());
  EXPECT_LE(replies_.size(), before + 1) << "more than one reply to one request";
  if (replies_.size() == before) return nullptr;
  const Reply* r = replies_.back().get();
  EXPECT_EQ(r->m.tag, request.tag);
  return r;
}

// The length is passed on in 16 bits, so bytes must hold fewer than 65536. No replies are checked
// here; the caller looks at result or replyCount.
int Harness::sendRaw(std::vector<uint8_t> bytes) {
  result = orlop::serverInput(&server_, static_cast<uint16_t>(bytes.size()), bytes.data());
  return result;
}

namespace {

// Every typed call starts from tag 1, which works because each waits for its serverInput to
// return; version sets its own tag afterwards.
StyxMessage request(uint8_t type, uint32_t fid) {
  StyxMessage m;
  m.type = type;
  m.tag = 1;
  m.fid = fid;
  return m;
}

}  // namespace

const Reply* Harness::version(uint32_t msize, const char* version, uint16_t tag) {
  StyxMessage m = request(styx::Tversion, 0);
  m.tag = tag;
  m.msize = msize;
  m.version = version;
  return send(m);
}

const Reply* Harness::attach(uint32_t fid) {
  StyxMessage m = request(styx::Tattach, fid);
  // NOFID says that no authentication fid is used.
  m.afid = styx::NOFID;
  m.uname = "nobody";
  m.aname = "";
  return send(m);
}

const Reply* Harness::walk(uint32_t fid, uint32_t newfid, std::initializer_list<const char*> names) {
  StyxMessage m = request(styx::Twalk, fid);
  m.newfid = newfid;
  // The names must fit in wname, as the loop does not check. An empty list sends a walk of no
  // names, which makes newfid stand for the same file as fid.
  for (const char* n : names) m.wname[m.nwname++] = n;
  return send(m);
}

const Reply* Harness::open(uint32_t fid, uint8_t mode) {
  StyxMessage m = request(styx::Topen, fid);
  m.mode = mode;
  return send(m);
}

// Unlike send, this neither limits the number of replies nor checks their tags.
std::vector<const Reply*> Harness::sendAll(const StyxMessage& request) {
  const uint16_t size = styx::messageSize(request);
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(styx::packMessage(request, bytes.data(), bytes.size()), size);
  const size_t before = replies_.size();
  result = orlop::serverInput(&server_, size, bytes.data());
  return repliesFrom(before);
}

// Passing a replyCount() taken earlier gives just what came since, and nothing if no reply was
// sent.
std::vector<const Reply*> Harness::repliesFrom(size_t first) const {
  std::vector<const Reply*> out;
  for (size_t i = first; i < replies_.size(); ++i) out.push_back(replies_[i].get());
  return out;
}

const Reply* Harness::read(uint32_t fid, uint32_t offset, uint32_t count) {
  StyxMessage m = request(styx::Tread, fid);
  m.offset = offset;
  m.count = count;
  return send(m);
}

const Reply* Harness::write(uint32_t fid, uint32_t offset, const std::string& data) {
  StyxMessage m = request(styx::Twrite, fid);
  m.offset = offset;
  m.count = static_cast<uint32_t>(data.size());
  // Points into the caller's string, which only has to last until send has packed it.
  m.data = reinterpret_cast<const uint8_t*>(data.data());
  return send(m);
}

const Reply* Harness::clunk(uint32_t fid) { return send(request(styx::Tclunk, fid)); }
const Reply* Harness::remove(uint32_t fid) { return send(request(styx::Tremove, fid)); }
const Reply* Harness::stat(uint32_t fid) { return send(request(styx::Tstat, fid)); }

const Reply* Harness::wstat(uint32_t fid, const std::vector<uint8_t>& entry) {
  StyxMessage m = request(styx::Twstat, fid);
  m.nstat = static_cast<uint16_t>(entry.size());
  m.stat = entry.data();
  return send(m);
}

void Harness::openPath(uint32_t fid, std::initializer_list<const char*> path, uint8_t mode) {
  // Attaches only if the server does not know fid 1 yet, so a test can open several paths in one
  // session.
  if (orlop::fidFind(&server_, 1) == nullptr) {
    ASSERT_TRUE(isType(attach(1), styx::Rattach));
  }
  const Reply* w = walk(1, fid, path);
  ASSERT_TRUE(isType(w, styx::Rwalk));
  // A walk that stops partway still answers Rwalk, with fewer qids and no new fid, so the count
  // has to be checked before the open.
  ASSERT_EQ(w->m.nwqid, path.size());
  ASSERT_TRUE(isType(open(fid, mode), styx::Ropen));
}

// The length gathered so far is the next offset. An error or a missing reply records a failure and
// returns the text up to there; the guard ends a file that never gives an empty read after 10000
// reads.
std::string Harness::readAll(uint32_t fid, uint32_t count) {
  std::string all;
  for (int guard = 0; guard < 10000; ++guard) {
    const Reply* r = read(fid, static_cast<uint32_t>(all.size()), count);
    EXPECT_TRUE(isType(r, styx::Rread));
    if (r == nullptr || r->m.type != styx::Rread || r->m.count == 0) return all;
    EXPECT_LE(r->m.count, count);
    all += r->data();
  }
  ADD_FAILURE() << "the file never ended";
  return all;
}

::testing::AssertionResult isError(const Reply* r, const char* text) {
  if (r == nullptr) return ::testing::AssertionFailure() << "no reply";
  if (!r->isError()) return ::testing::AssertionFailure() << "type " << int(r->m.type) << ", not Rerror";
  if (r->error() != text) return ::testing::AssertionFailure() << "Rerror \"" << r->error() << "\"";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult isType(const Reply* r, uint8_t type) {
  if (r == nullptr) return ::testing::AssertionFailure() << "no reply";
  if (r->m.type != type) {
    return ::testing::AssertionFailure()
           << "type " << int(r->m.type) << " (" << r->error() << "), wanted " << int(type);
  }
  return ::testing::AssertionSuccess();
}

std::vector<uint8_t> untouchedEntry() {
  // In a Twstat, a number with all bits set means "leave this as it is".
  std::vector<uint8_t> e(styx::DIRENTRYFIXED, 0xFF);
  // The entry's leading size does not count its own two bytes, hence the 2 taken off.
  e[0] = styx::DIRENTRYFIXED - 2;
  e[1] = 0;
  // The four texts are empty.
  std::memset(e.data() + 41, 0, 8);
  return e;
}

}  // namespace orlop_test
