// The client's transactions, its fid numbers and its attach.
#include <algorithm>
#include <cstring>

#include "client/vireo.h"

namespace vireo {
namespace {

const char NOBODY[] = "nobody";

}  // namespace

// A transaction whose reply is received into the client's spare room, so
// that a reply too long for a string's own few bytes allocates nothing. A
// transaction made while another holds the room gets a room of its own.
struct Client::Pooled {
  explicit Pooled(std::string& spare) : spare_(spare) { t.reply.swap(spare_); }
  ~Pooled() { spare_.swap(t.reply); }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  Transaction t;

 private:
  std::string& spare_;
};

namespace {

void checkName(const std::string& name) {
  if (name.find('\0') != std::string::npos) throw Error("bad path", -1);
}

}  // namespace

Client::OwnFids::OwnFids(Session& s) : session(s), claimedRoots(s.claimRootFids()) {
  if (claimedRoots) {
    root = ROOTFID;
    cwd = CWDFID;
    return;
  }
  root = session.acquireFid();
  try {
    cwd = session.acquireFid();
  } catch (...) {
    session.releaseFid(root);
    throw;
  }
}

Client::OwnFids::~OwnFids() {
  if (claimedRoots) {
    session.releaseRootFids();
    return;
  }
  session.releaseFid(cwd);
  session.releaseFid(root);
}

Client::Client(Connection* connection)
    : connection_(connection),
      fids_(connection->session()),
      root_(this, "/", AdoptFid{fids_.root}),
      cwd_(this, "/", AdoptFid{fids_.cwd}) {
  connect();
}

// The members clunk the working directory's fid, then the root's.
Client::~Client() = default;

void Client::connect() {
  if (connected_) return;
  try {
    attach(rootFid());
    clone(rootFid(), cwdFid());
  } catch (const Error& e) {
    // The server's own text (a refused Tattach) says why.
    throw CannotConnectError(e.message());
  }
  connected_ = true;
}

uint32_t Client::nextFid() { return connection_->session().acquireFid(); }

void Client::releaseFid(uint32_t fid) { connection_->session().releaseFid(fid); }

void Client::attach(uint32_t fid) {
  Pooled pooled(spareReply_);
  Transaction& t = pooled.t;
  t.message.type = styx::Tattach;
  t.message.fid = fid;
  t.message.afid = styx::NOFID;
  t.message.uname = NOBODY;
  t.message.aname = NOBODY;
  transact(*connection_, t);
}

void Client::walk(uint32_t fid, uint32_t newfid, const std::vector<std::string>& names) {
  if (names.size() > static_cast<size_t>(styx::MAXWELEM)) throw Error("message too long", -1);
  Pooled pooled(spareReply_);
  Transaction& t = pooled.t;
  t.message.type = styx::Twalk;
  t.message.fid = fid;
  t.message.newfid = newfid;
  t.message.nwname = static_cast<uint16_t>(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    checkName(names[i]);
    t.message.wname[i] = names[i].c_str();
  }
  transact(*connection_, t);
  // 9P2000: a walk that stops part way creates no newfid.
  if (t.message.nwqid < names.size()) throw Error("path not found", -1);
}

void Client::clone(uint32_t fid, uint32_t newfid) { walk(fid, newfid, {}); }

void Client::clunkQuietly(uint32_t fid) {
  const Error pending = lastError();
  try {
    clunk(fid);
  } catch (...) {
    lastError() = pending;
  }
}

void Client::open(uint32_t fid, uint8_t mode) {
  Pooled pooled(spareReply_);
  Transaction& t = pooled.t;
  t.message.type = styx::Topen;
  t.message.fid = fid;
  t.message.mode = mode;
  transact(*connection_, t);
}

void Client::clunk(uint32_t fid) {
  Pooled pooled(spareReply_);
  Transaction& t = pooled.t;
  t.message.type = styx::Tclunk;
  t.message.fid = fid;
  transact(*connection_, t);
}

Dirent Client::stat(uint32_t fid) {
  Pooled pooled(spareReply_);
  Transaction& t = pooled.t;
  t.message.type = styx::Tstat;
  t.message.fid = fid;
  transact(*connection_, t);
  return Dirent(t.message);
}

void Client::read(uint32_t fid, std::string& into, uint16_t& count, uint64_t offset) {
  Pooled pooled(spareReply_);
  Transaction& t = pooled.t;
  t.message.type = styx::Tread;
  t.message.fid = fid;
  t.message.offset = offset;
  // Cut to one message, so that the reply fits too.
  t.message.count = std::min<uint32_t>(count, maxRead());
  transact(*connection_, t);
  count = static_cast<uint16_t>(t.message.count);
  if (count != 0) into.append(reinterpret_cast<const char*>(t.message.data), count);
}

void Client::write(uint32_t fid, const std::string& bytes, uint16_t& count, uint64_t offset) {
  // Never reads past the caller's bytes, whatever count says.
  if (count > bytes.size()) count = static_cast<uint16_t>(bytes.size());
  write(fid, reinterpret_cast<const uint8_t*>(bytes.data()), count, offset);
}

void Client::write(uint32_t fid, const uint8_t* bytes, uint16_t& count, uint64_t offset) {
  Pooled pooled(spareReply_);
  Transaction& t = pooled.t;
  t.message.type = styx::Twrite;
  t.message.fid = fid;
  t.message.offset = offset;
  // Cut to one message; the count taken tells the caller where to go on.
  t.message.count = std::min<uint32_t>(count, maxWrite());
  t.message.data = bytes;
  transact(*connection_, t);
  count = static_cast<uint16_t>(t.message.count);
}

uint32_t Client::maxReadFor(uint32_t maxMessage) {
  const uint32_t message = std::min<uint32_t>(maxMessage, styx::MAXMESSAGE);
  return message > styx::RREADHEAD ? message - styx::RREADHEAD : 0;
}

uint32_t Client::maxWrite() const {
  const uint32_t message = std::min<uint32_t>(connection_->maxMessage(), styx::MAXMESSAGE);
  return message > styx::IOHEADERSIZE ? message - styx::IOHEADERSIZE : 0;
}

}  // namespace vireo
