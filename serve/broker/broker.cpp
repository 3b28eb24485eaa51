#include "serve/broker/broker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "client/vireo.h"
#include "wire/bytes.h"
#include "wire/styx.h"

namespace broker {

using namespace styx;
using styx::wirebytes::get16;
using styx::wirebytes::get32;
using styx::wirebytes::put16;
using styx::wirebytes::put32;

namespace {

// The error texts the C library gives these failures, so that every
// 9P2000 client maps them to an errno; the device's own texts pass as sent.
const char* const GONE = "device gone";
const char* const STALE = "file not found";
const char* const DENIED = "permission denied";
const char* const UNKNOWN_FID = "Bad file descriptor";
const char* const FID_IN_USE = "fid in use";
const char* const TOO_MANY_FIDS = "too many fids";
const char* const NO_VERSION = "no version";
const char* const NO_AUTH = "authentication not required";
const char* const BUSY = "too many requests in flight";

constexpr size_t QUARANTINED = 64;

// Where a request's fid, second fid and Tread count sit in its frame.
constexpr uint32_t FID_AT = 7;
constexpr uint32_t SECOND_FID_AT = 11;  // Tattach's afid, Twalk's newfid
constexpr uint32_t READ_COUNT_AT = 19;

bool writes(uint8_t mode) {
  return (mode & 3) == OWRITE || (mode & 3) == ORDWR || (mode & (OTRUNC | ORCLOSE)) != 0;
}

void walkNames(std::vector<std::string>& path, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name == "..") {
      if (!path.empty()) path.pop_back();
    } else {
      path.push_back(name);
    }
  }
}

}  // namespace

struct Broker::FidState {
  uint32_t device = NOFID;
  bool live = false;   // its attach or walk was answered
  bool stale = false;  // its replay failed; the device no longer holds it
  // A Tclunk or Tremove of it is on its way: replies to requests sent
  // before it may still need it, nothing sent after it may use it.
  bool clunking = false;
  std::vector<std::string> path;  // from the root, ".." applied
  std::string uname, aname;
  int mode = -1;       // the open mode, -1 while not open
};

struct Broker::Client {
  uint64_t id = 0;
  Notify notify = nullptr;
  void* context = nullptr;
  bool versioned = false;
  uint32_t msize = MAXMESSAGE;
  std::unordered_map<uint32_t, FidState> fids;
  std::unordered_map<uint16_t, uint16_t> tags;  // its tag -> device tag
  std::deque<std::pair<uint16_t, std::string>> queued;  // device tag, frame
  bool inRotation = false;
  uint32_t unanswered = 0;
  std::string inbox;
};

// One device tag in use: a request sent or queued, or one answered that a
// Tflush still names.
struct Broker::Pending {
  Client* client = nullptr;  // null: nobody waits (the broker's own, or orphaned)
  uint16_t tag = NOTAG;      // the session's
  uint8_t type = 0;
  bool sent = false;
  bool answered = false;
  uint16_t flushers = 0;     // Tflushes naming it not yet answered
  uint16_t flushOf = NOTAG;  // Tflush: the device tag it flushes
  uint32_t fid = NOFID, newfid = NOFID;  // the session's
  uint32_t deviceNew = NOFID;    // a device fid it brings to life
  uint32_t deviceClunk = NOFID;  // a device fid let go once answered
  std::vector<std::string> names;
  std::string uname, aname;
  uint8_t mode = 0;
};

Broker::Broker(ConnectionFactory factory, BrokerOptions options)
    : factory_(std::move(factory)), options_(options), tagsUsed_(1024, 0) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw vireo::Error("cannot make the broker's wake-up", -1);
  try {
    connection_ = factory_();
    if (!connection_) throw vireo::CannotConnectError();
  } catch (...) {
    ::close(wakeFd_);
    throw;
  }
  deviceMsize_ = std::min<uint32_t>(connection_->maxMessage(), MAXMESSAGE);
  window_ = options_.window != 0 ? options_.window : connection_->window();
  up_ = true;
  link_ = std::thread([this] { run(); });
}

Broker::~Broker() {
  shutdown();
  ::close(wakeFd_);
}

// Safe with or without the lock held.
void Broker::wakeLink() {
  wakeLink_.notify_all();
  const uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof one);  // fails only when already woken
  (void)ignored;
}

void Broker::shutdown() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wakeLink();
  if (link_.joinable()) link_.join();
  std::lock_guard<std::mutex> hold(lock_);
  if (up_) lost();
}

Broker::Client* Broker::open(Notify notify, void* context) {
  std::unique_ptr<Client> c(new Client);
  c->notify = notify;
  c->context = context;
  std::lock_guard<std::mutex> hold(lock_);
  c->id = nextClientId_++;
  clients_[c->id] = c.get();
  return c.release();
}

void Broker::close(Client* client) {
  std::unique_ptr<Client> c(client);
  std::lock_guard<std::mutex> hold(lock_);
  endSession(*c);
  clients_.erase(c->id);
  schedule();
}

bool Broker::acceptsMore(const Client* c) const {
  std::lock_guard<std::mutex> hold(lock_);
  return c->unanswered < options_.sessionRequests;
}

void Broker::collect(Client* c, std::string& into) {
  std::lock_guard<std::mutex> hold(lock_);
  if (into.empty()) {
    into.swap(c->inbox);
  } else {
    into += c->inbox;
    c->inbox.clear();
  }
  if (c->inbox.capacity() > 4096) std::string().swap(c->inbox);
}

bool Broker::versioned(const Client* c) const {
  std::lock_guard<std::mutex> hold(lock_);
  return c->versioned;
}

uint32_t Broker::msize(const Client* c) const {
  std::lock_guard<std::mutex> hold(lock_);
  return c->msize;
}

bool Broker::deviceUp() const {
  std::lock_guard<std::mutex> hold(lock_);
  return up_;
}

uint64_t Broker::reconnections() const {
  std::lock_guard<std::mutex> hold(lock_);
  return reconnections_;
}

size_t Broker::deviceFidsInUse() const {
  std::lock_guard<std::mutex> hold(lock_);
  return fidsInUse_;
}

size_t Broker::requestsInFlight() const {
  std::lock_guard<std::mutex> hold(lock_);
  return inFlight_;
}

// --- replies made here ---

void Broker::reply(Client& c, const uint8_t* bytes, uint32_t size, bool notify) {
  const bool wasEmpty = c.inbox.empty();
  c.inbox.append(reinterpret_cast<const char*>(bytes), size);
  if (notify && wasEmpty && c.notify != nullptr) c.notify(c.context);
}

void Broker::replyError(Client& c, uint16_t tag, const char* text, bool notify) {
  StyxMessage m;
  m.type = Rerror;
  m.tag = tag;
  m.ename = text;
  uint8_t buf[256];
  const uint16_t n = packMessage(m, buf, sizeof buf);
  reply(c, buf, n, notify);
}

void Broker::replyEmpty(Client& c, uint8_t type, uint16_t tag, bool notify) {
  uint8_t buf[HEADERSIZE];
  put32(buf, HEADERSIZE);
  buf[4] = type;
  put16(buf + 5, tag);
  reply(c, buf, HEADERSIZE, notify);
}

// --- device fids and tags ---

uint32_t Broker::takeDeviceFid() {
  ++fidsInUse_;
  if (!freeFids_.empty()) {
    const uint32_t fid = freeFids_.back();
    freeFids_.pop_back();
    return fid;
  }
  return nextFid_++;
}

void Broker::giveBackDeviceFid(uint32_t fid) {
  if (fid == NOFID) return;
  --fidsInUse_;
  if (up_) {
    freeFids_.push_back(fid);
  } else {
    limbo_.push_back(fid);
  }
}

int Broker::takeDeviceTag() {
  for (uint32_t tried = 0; tried < NOTAG; ++tried) {
    const uint16_t tag = nextTag_;
    nextTag_ = nextTag_ + 1 == NOTAG ? 0 : nextTag_ + 1;
    uint64_t& word = tagsUsed_[tag / 64];
    const uint64_t bit = uint64_t(1) << (tag % 64);
    if ((word & bit) == 0) {
      word |= bit;
      return tag;
    }
  }
  return -1;
}

// A flushed request's tag is not reused at once, so that a reply the
// device sends for it after all is known for what it is and dropped.
void Broker::quarantine(uint16_t deviceTag) {
  quarantined_.push_back(deviceTag);
  if (quarantined_.size() > QUARANTINED) {
    const uint16_t free = quarantined_.front();
    quarantined_.pop_front();
    tagsUsed_[free / 64] &= ~(uint64_t(1) << (free % 64));
  }
}

void Broker::freeEntry(uint16_t deviceTag) {
  pending_.erase(deviceTag);
  tagsUsed_[deviceTag / 64] &= ~(uint64_t(1) << (deviceTag % 64));
}

// --- the session's requests ---

void Broker::version(Client& c, uint16_t tag, uint32_t msize, const char* version) {
  endSession(c);  // a Tversion ends whatever the session began before
  StyxMessage m;
  m.type = Rversion;
  m.tag = tag;
  const bool ours = std::strncmp(version, "9P2000", 6) == 0;
  m.version = ours ? "9P2000" : "unknown";
  m.msize = std::min(msize, deviceMsize_);
  if (ours && m.msize >= 256) {
    c.versioned = true;
    c.msize = m.msize;
  }
  uint8_t buf[64];
  reply(c, buf, packMessage(m, buf, sizeof buf), false);
}

bool Broker::request(Client* client, uint8_t* frame, uint32_t size) {
  Client& c = *client;
  // Unpacked from a copy: unpacking writes the texts' terminators into it,
  // and the frame goes on as it came.
  std::string copy(reinterpret_cast<const char*>(frame), size);
  StyxMessage m;
  if (size > MAXMESSAGE ||
      unpackMessage(reinterpret_cast<uint8_t*>(&copy[0]), static_cast<uint16_t>(size), m) != size ||
      !isRequestType(m.type)) {
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (m.type == Tversion) {
    version(c, m.tag, m.msize, m.version != nullptr ? m.version : "");
    schedule();
    return true;
  }
  if (!c.versioned) {
    replyError(c, m.tag, NO_VERSION);
    return true;
  }
  if (m.tag == NOTAG || c.tags.count(m.tag) != 0) {
    // A tag still in use would make its replies ambiguous.
    return false;
  }
  const bool ok = forward(c, m, frame, size);
  schedule();
  return ok;
}

bool Broker::forward(Client& c, const StyxMessage& m, uint8_t* frame, uint32_t size) {
  const uint16_t tag = m.tag;

  if (m.type == Tauth) {
    replyError(c, tag, NO_AUTH);
    return true;
  }
  if (m.type == Tflush) {
    auto old = c.tags.find(m.oldtag);
    if (old == c.tags.end()) {
      replyEmpty(c, Rflush, tag);  // answered already, or never sent
      return true;
    }
    const uint16_t oldDevice = old->second;
    Pending& target = pending_.at(oldDevice);
    if (!target.sent) {
      // Still queued: it never reaches the device.
      auto& q = c.queued;
      for (auto it = q.begin(); it != q.end(); ++it) {
        if (it->first == oldDevice) {
          q.erase(it);
          break;
        }
      }
      unsend(c, target);
      c.tags.erase(old);
      --c.unanswered;
      freeEntry(oldDevice);
      replyEmpty(c, Rflush, tag);
      return true;
    }
    const int deviceTag = takeDeviceTag();
    if (deviceTag < 0) {
      replyError(c, tag, BUSY);
      return true;
    }
    Pending& p = pending_[static_cast<uint16_t>(deviceTag)];
    p.client = &c;
    p.tag = tag;
    p.type = Tflush;
    p.flushOf = oldDevice;
    ++target.flushers;
    put16(frame + 5, static_cast<uint16_t>(deviceTag));
    put16(frame + 7, oldDevice);
    c.tags[tag] = static_cast<uint16_t>(deviceTag);
    ++c.unanswered;
    queue(&c, static_cast<uint16_t>(deviceTag), std::string(reinterpret_cast<char*>(frame), size));
    return true;
  }

  if (options_.readOnly &&
      (m.type == Twrite || m.type == Twstat || m.type == Tcreate || m.type == Tremove ||
       (m.type == Topen && writes(m.mode)))) {
    replyError(c, tag, DENIED);
    return true;
  }

  Pending p;
  p.client = &c;
  p.tag = tag;
  p.type = m.type;
  p.fid = m.fid;

  // NOFID names no fid: a session may not make one of it.
  if ((m.type == Tattach && m.fid == NOFID) || (m.type == Twalk && m.newfid == NOFID)) {
    replyError(c, tag, UNKNOWN_FID);
    return true;
  }
  if (m.type == Tattach) {
    if (c.fids.count(m.fid) != 0) {
      replyError(c, tag, FID_IN_USE);
      return true;
    }
  } else {
    auto f = c.fids.find(m.fid);
    if (f == c.fids.end()) {
      replyError(c, tag, UNKNOWN_FID);
      return true;
    }
    FidState& fid = f->second;
    if (fid.clunking) {
      replyError(c, tag, UNKNOWN_FID);
      return true;
    }
    if (fid.stale) {
      if (m.type == Tclunk || m.type == Tremove) {
        giveBackDeviceFid(fid.device);
        c.fids.erase(f);
        if (m.type == Tclunk) {
          replyEmpty(c, Rclunk, tag);
        } else {
          replyError(c, tag, STALE);
        }
      } else {
        replyError(c, tag, STALE);
      }
      return true;
    }
    if (!up_ && (m.type == Tclunk || m.type == Tremove)) {
      // The device holds nothing any more: the fid just goes.
      giveBackDeviceFid(fid.device);
      c.fids.erase(f);
      if (m.type == Tclunk) {
        replyEmpty(c, Rclunk, tag);
      } else {
        replyError(c, tag, GONE);
      }
      return true;
    }
    put32(frame + FID_AT, fid.device);
  }
  if (!up_) {
    replyError(c, tag, GONE);
    return true;
  }

  switch (m.type) {
    case Tattach: {
      if (c.fids.size() >= options_.fidLimit) {
        replyError(c, tag, TOO_MANY_FIDS);
        return true;
      }
      p.newfid = m.fid;
      p.deviceNew = takeDeviceFid();
      p.uname = m.uname != nullptr ? m.uname : "";
      p.aname = m.aname != nullptr ? m.aname : "";
      FidState& made = c.fids[m.fid];
      made.device = p.deviceNew;
      put32(frame + FID_AT, p.deviceNew);
      put32(frame + SECOND_FID_AT, NOFID);  // the broker offers no authentication
      break;
    }
    case Twalk: {
      for (uint16_t i = 0; i < m.nwname; ++i) p.names.emplace_back(m.wname[i]);
      p.newfid = m.newfid;
      if (m.newfid == m.fid) {
        put32(frame + SECOND_FID_AT, c.fids[m.fid].device);
        break;
      }
      if (c.fids.count(m.newfid) != 0) {
        replyError(c, tag, FID_IN_USE);
        return true;
      }
      if (c.fids.size() >= options_.fidLimit) {
        replyError(c, tag, TOO_MANY_FIDS);
        return true;
      }
      p.deviceNew = takeDeviceFid();
      FidState& made = c.fids[m.newfid];
      made.device = p.deviceNew;
      put32(frame + SECOND_FID_AT, p.deviceNew);
      break;
    }
    case Topen:
    case Tcreate:
      p.mode = m.mode;
      if (m.type == Tcreate) p.names.emplace_back(m.name != nullptr ? m.name : "");
      break;
    case Tread: {
      // The device's msize may be larger than the session's: its reply
      // must fit the session's.
      const uint32_t most = c.msize - RREADHEAD;
      if (m.count > most) put32(frame + READ_COUNT_AT, most);
      break;
    }
    case Tclunk:
    case Tremove: {
      // The fid is gone whatever the answer, once the device has answered.
      FidState& fid = c.fids[m.fid];
      p.deviceClunk = fid.device;
      fid.clunking = true;
      break;
    }
    default:
      break;
  }

  const int deviceTag = takeDeviceTag();
  if (deviceTag < 0) {
    if (p.deviceNew != NOFID) {
      c.fids.erase(p.newfid);
      giveBackDeviceFid(p.deviceNew);
    }
    if (p.deviceClunk != NOFID) c.fids[m.fid].clunking = false;
    replyError(c, tag, BUSY);
    return true;
  }
  put16(frame + 5, static_cast<uint16_t>(deviceTag));
  pending_[static_cast<uint16_t>(deviceTag)] = std::move(p);
  c.tags[tag] = static_cast<uint16_t>(deviceTag);
  ++c.unanswered;
  queue(&c, static_cast<uint16_t>(deviceTag), std::string(reinterpret_cast<char*>(frame), size));
  return true;
}

// Undoes what a request that never left did to the session's fids.
void Broker::unsend(Client& c, const Pending& p) {
  if (p.deviceNew != NOFID) {
    auto f = c.fids.find(p.newfid);
    if (f != c.fids.end() && f->second.device == p.deviceNew) c.fids.erase(f);
    giveBackDeviceFid(p.deviceNew);
  }
  if (p.deviceClunk != NOFID) {
    auto f = c.fids.find(p.fid);
    if (f != c.fids.end() && f->second.device == p.deviceClunk) f->second.clunking = false;
  }
}

void Broker::queue(Client* c, uint16_t deviceTag, std::string bytes) {
  c->queued.emplace_back(deviceTag, std::move(bytes));
  if (!c->inRotation) {
    c->inRotation = true;
    rotation_.push_back(c);
  }
}

void Broker::internalClunk(uint32_t deviceFid) {
  if (!up_) {
    giveBackDeviceFid(deviceFid);
    return;
  }
  const int deviceTag = takeDeviceTag();
  if (deviceTag < 0) {
    giveBackDeviceFid(deviceFid);  // at worst a fid the device keeps
    return;
  }
  Pending& p = pending_[static_cast<uint16_t>(deviceTag)];
  p.type = Tclunk;
  p.deviceClunk = deviceFid;
  StyxMessage m;
  m.type = Tclunk;
  m.tag = static_cast<uint16_t>(deviceTag);
  m.fid = deviceFid;
  uint8_t buf[16];
  const uint16_t n = packMessage(m, buf, sizeof buf);
  internal_.emplace_back(static_cast<uint16_t>(deviceTag),
                         std::string(reinterpret_cast<char*>(buf), n));
}

void Broker::internalFlush(uint16_t oldDevice) {
  const int deviceTag = takeDeviceTag();
  if (deviceTag < 0) return;  // its reply then comes and is dropped
  Pending& p = pending_[static_cast<uint16_t>(deviceTag)];
  p.type = Tflush;
  p.flushOf = oldDevice;
  ++pending_.at(oldDevice).flushers;
  StyxMessage m;
  m.type = Tflush;
  m.tag = static_cast<uint16_t>(deviceTag);
  m.oldtag = oldDevice;
  uint8_t buf[16];
  const uint16_t n = packMessage(m, buf, sizeof buf);
  internal_.emplace_back(static_cast<uint16_t>(deviceTag),
                         std::string(reinterpret_cast<char*>(buf), n));
}

// Everything the session began is let go: queued requests never leave,
// those in flight are flushed and their replies dropped, and every device
// fid it held is clunked.
void Broker::endSession(Client& c) {
  for (auto& q : c.queued) {
    Pending& p = pending_.at(q.first);
    if (p.type == Tflush) {
      Pending& old = pending_.at(p.flushOf);
      if (--old.flushers == 0 && old.answered) freeEntry(p.flushOf);
    }
    unsend(c, p);
    freeEntry(q.first);
  }
  c.queued.clear();
  if (c.inRotation) {
    rotation_.erase(std::find(rotation_.begin(), rotation_.end(), &c));
    c.inRotation = false;
  }
  std::vector<uint16_t> orphans;
  std::vector<uint32_t> beingMade;
  for (auto& t : c.tags) {
    orphans.push_back(t.second);
    auto it = pending_.find(t.second);
    if (it != pending_.end() && it->second.deviceNew != NOFID && !it->second.answered) {
      beingMade.push_back(it->second.deviceNew);
    }
  }
  for (uint16_t deviceTag : orphans) {
    auto it = pending_.find(deviceTag);
    if (it == pending_.end()) continue;
    Pending& p = it->second;
    p.client = nullptr;
    // The attach or walk making the fid lets its number go, not the clunk.
    if (p.deviceClunk != NOFID &&
        std::find(beingMade.begin(), beingMade.end(), p.deviceClunk) != beingMade.end()) {
      p.deviceClunk = NOFID;
    }
    if (p.newfid != NOFID && p.deviceNew != NOFID) c.fids.erase(p.newfid);  // settled on reply
    if (p.type != Tflush && !p.answered && up_) internalFlush(deviceTag);
  }
  for (auto& f : c.fids) {
    if (f.second.clunking) continue;  // let go when its clunk is answered
    if (f.second.stale) {
      giveBackDeviceFid(f.second.device);
    } else {
      internalClunk(f.second.device);
    }
  }
  c.fids.clear();
  c.tags.clear();
  c.unanswered = 0;
  c.versioned = false;
  c.msize = MAXMESSAGE;
}

// Takes turns: the broker's own requests first, then one request from each
// session with some queued, in order, while the window has room.
void Broker::schedule() {
  bool any = false;
  while (up_ && inFlight_ < window_) {
    std::pair<uint16_t, std::string> next;
    if (!internal_.empty()) {
      next = std::move(internal_.front());
      internal_.pop_front();
    } else if (!rotation_.empty()) {
      Client* c = rotation_.front();
      rotation_.pop_front();
      next = std::move(c->queued.front());
      c->queued.pop_front();
      if (c->queued.empty()) {
        c->inRotation = false;
      } else {
        rotation_.push_back(c);
      }
    } else {
      break;
    }
    pending_.at(next.first).sent = true;
    ++inFlight_;
    outgoing_ += next.second;
    outgoingFrames_.push_back(outgoing_.size());
    any = true;
  }
  if (any) wakeLink();
}

// --- the device thread ---

void Broker::run() {
  std::unique_lock<std::mutex> hold(lock_);
  int backoffMs = options_.reconnectFirstMs;
  std::string reply;
  std::string sending;
  std::vector<size_t> frames;
  while (!stopping_) {
    if (!connection_) {
      hold.unlock();
      std::unique_ptr<vireo::Connection> made;
      try {
        made = factory_();
      } catch (...) {
      }
      hold.lock();
      if (stopping_) break;
      if (!made) {
        wakeLink_.wait_for(hold, std::chrono::milliseconds(backoffMs), [this] { return stopping_; });
        backoffMs = std::min(backoffMs * 2, options_.reconnectLastMs);
        continue;
      }
      bool replayed = false;
      std::vector<Rebuilt> rebuilt;
      hold.unlock();
      try {
        rebuilt = replay(*made);
        replayed = true;
      } catch (...) {
      }
      hold.lock();
      if (stopping_) break;
      if (!replayed) continue;
      backoffMs = options_.reconnectFirstMs;
      connection_ = std::move(made);
      deviceMsize_ = std::min<uint32_t>(connection_->maxMessage(), MAXMESSAGE);
      window_ = options_.window != 0 ? options_.window : connection_->window();
      ++reconnections_;
      restore(rebuilt);
      schedule();
      continue;
    }
    sending.swap(outgoing_);
    frames.swap(outgoingFrames_);
    outgoing_.clear();
    outgoingFrames_.clear();
    const bool awaiting = inFlight_ > 0;
    vireo::Connection& link = *connection_;
    const int readable = link.readableDescriptor();
    const uint32_t most = deviceMsize_;
    hold.unlock();
    bool ok = true;
    bool replyWaits = false;
    reply.clear();
    try {
      if (!sending.empty()) {
        if (link.traits().takesBatches) {
          uint32_t count = static_cast<uint32_t>(sending.size());
          link.transmit(sending, count);
        } else {
          size_t from = 0;
          for (size_t end : frames) {
            std::string one = sending.substr(from, end - from);
            uint32_t count = static_cast<uint32_t>(one.size());
            link.transmit(one, count);
            from = end;
          }
        }
      }
      if (awaiting && (readable < 0 || link.replyBytesKept())) {
        // Waiting in receive: the transport's own time-out bounds it, or
        // the bytes are there already.
        replyWaits = true;
      } else if (sending.empty()) {
        // Reply bytes, the device going away, or more to send, whichever
        // comes first; a device that says nothing while requests wait is
        // gone once the silence lasts.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {readable, POLLIN, 0}};
        const int n = ::poll(fds, readable >= 0 ? 2 : 1, awaiting ? options_.silenceMs : -1);
        if (n == 0) ok = false;
        if (fds[0].revents != 0) {
          uint64_t count;
          ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
          (void)ignored;
        }
        replyWaits = n > 0 && readable >= 0 && fds[1].revents != 0;
      }
      if (replyWaits) {
        uint32_t count = 4;
        link.receive(reply, count);
        const uint32_t size = count == 4 ? get32(reinterpret_cast<const uint8_t*>(reply.data())) : 0;
        if (size < HEADERSIZE || size > most) {
          ok = false;
        } else {
          count = size - 4;
          link.receive(reply, count);
          ok = reply.size() == size;
          link.endReply();
        }
      }
    } catch (...) {
      ok = false;
    }
    sending.clear();
    frames.clear();
    hold.lock();
    if (ok && !reply.empty()) {
      ok = deliver(reinterpret_cast<uint8_t*>(&reply[0]), static_cast<uint32_t>(reply.size()));
    }
    if (!ok) lost();
  }
  connection_.reset();
}

// Rebuilds every live fid on a new device session, each from the root as
// it was made; one that cannot be rebuilt is stale from then on.
std::vector<Broker::Rebuilt> Broker::replay(vireo::Connection& link) {
  struct Item {
    uint64_t client;
    uint32_t fid;
    FidState state;
  };
  std::vector<Item> items;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& c : clients_) {
      for (auto& f : c.second->fids) {
        if (f.second.live && !f.second.stale) items.push_back({c.first, f.first, f.second});
      }
    }
  }
  // Failures of the device's answers make a fid stale; a failed link ends
  // the replay (thrown on).
  auto attempt = [&link](vireo::Transaction& t) {
    try {
      vireo::transact(link, t);
      return true;
    } catch (const vireo::Error&) {
      if (!link.isConnected()) throw;
      return false;
    }
  };
  std::vector<Rebuilt> rebuilt;
  for (const Item& item : items) {
    const FidState& s = item.state;
    vireo::Transaction t;
    t.message.type = Tattach;
    t.message.fid = s.device;
    t.message.afid = NOFID;
    t.message.uname = s.uname.c_str();
    t.message.aname = s.aname.c_str();
    bool ok = attempt(t);
    for (size_t at = 0; ok && at < s.path.size(); at += MAXWELEM) {
      t.message = StyxMessage();
      t.message.type = Twalk;
      t.message.fid = s.device;
      t.message.newfid = s.device;
      const size_t n = std::min<size_t>(MAXWELEM, s.path.size() - at);
      t.message.nwname = static_cast<uint16_t>(n);
      for (size_t k = 0; k < n; ++k) t.message.wname[k] = s.path[at + k].c_str();
      ok = attempt(t) && t.message.nwqid == n;
      if (!ok) {
        t.message = StyxMessage();
        t.message.type = Tclunk;
        t.message.fid = s.device;
        attempt(t);
      }
    }
    if (ok && s.mode >= 0) {
      t.message = StyxMessage();
      t.message.type = Topen;
      t.message.fid = s.device;
      // Emptied once already; a replay must not empty it again.
      t.message.mode = static_cast<uint8_t>(s.mode & ~OTRUNC);
      ok = attempt(t);
      if (!ok) {
        t.message = StyxMessage();
        t.message.type = Tclunk;
        t.message.fid = s.device;
        attempt(t);
      }
    }
    rebuilt.push_back({item.client, item.fid, s.device, ok});
  }
  return rebuilt;
}

// Under the lock, as the device comes back: fids whose replay failed are
// stale; fids let go while it was away are free again, or clunked first
// when the replay just rebuilt them.
void Broker::restore(const std::vector<Rebuilt>& rebuilt) {
  std::vector<uint32_t> live;
  for (const Rebuilt& r : rebuilt) {
    FidState* now = nullptr;
    auto c = clients_.find(r.client);
    if (c != clients_.end()) {
      auto f = c->second->fids.find(r.fid);
      if (f != c->second->fids.end() && f->second.device == r.device) now = &f->second;
    }
    if (now != nullptr) {
      now->stale = !r.ok;
    } else if (r.ok) {
      live.push_back(r.device);
    }
  }
  std::vector<uint32_t> limbo;
  limbo.swap(limbo_);
  up_ = true;
  for (uint32_t fid : limbo) {
    if (std::find(live.begin(), live.end(), fid) != live.end()) {
      ++fidsInUse_;
      internalClunk(fid);
    } else {
      freeFids_.push_back(fid);
    }
  }
}

// False when the reply fits no request in flight: the device is then not
// to be trusted, and is treated as gone.
bool Broker::deliver(uint8_t* bytes, uint32_t size) {
  const uint16_t deviceTag = get16(bytes + 5);
  auto it = pending_.find(deviceTag);
  if (it == pending_.end()) {
    return std::find(quarantined_.begin(), quarantined_.end(), deviceTag) != quarantined_.end();
  }
  if (!it->second.sent || it->second.answered) return false;
  Pending& p = it->second;
  std::string copy(reinterpret_cast<const char*>(bytes), size);
  StyxMessage m;
  if (unpackMessage(reinterpret_cast<uint8_t*>(&copy[0]), static_cast<uint16_t>(size), m) != size) {
    return false;
  }
  const bool failed = m.type == Rerror;
  if (!failed && m.type != p.type + 1) return false;
  if (m.type == Rwalk && m.nwqid > p.names.size()) return false;
  if (p.client != nullptr && size > p.client->msize) return false;
  settle(p, deviceTag, bytes, size, failed, m.nwqid);
  return true;
}

// An attach or walk the device did not carry out: its number goes back,
// unless a clunk of the session's still names the fid, which lets it go
// when answered.
void Broker::notMade(const Pending& p, Client* c, FidState* fid) {
  if (fid != nullptr && fid->device == p.deviceNew) {
    if (fid->clunking) return;
    c->fids.erase(p.newfid);
  }
  giveBackDeviceFid(p.deviceNew);
}

void Broker::settle(Pending& p, uint16_t deviceTag, const uint8_t* bytes, uint32_t size,
                    bool failed, uint16_t nwqid) {
  Client* c = p.client;
  --inFlight_;
  // Fids the request made or changed.
  FidState* fid = nullptr;
  if (c != nullptr && p.newfid != NOFID) {
    auto f = c->fids.find(p.newfid);
    if (f != c->fids.end()) fid = &f->second;
  }
  switch (p.type) {
    case Tattach:
      if (failed) {
        notMade(p, c, fid);
      } else if (fid != nullptr && fid->device == p.deviceNew) {
        fid->live = true;
        fid->uname = p.uname;
        fid->aname = p.aname;
      } else {
        internalClunk(p.deviceNew);  // nobody wants it any more
      }
      break;
    case Twalk: {
      const bool whole = !failed && nwqid == p.names.size();
      if (p.deviceNew == NOFID) {  // walked in place
        if (whole && c != nullptr) {
          auto f = c->fids.find(p.fid);
          if (f != c->fids.end()) walkNames(f->second.path, p.names);
        }
        break;
      }
      if (!whole) {
        notMade(p, c, fid);
      } else if (fid != nullptr && fid->device == p.deviceNew) {
        auto from = c->fids.find(p.fid);
        if (from != c->fids.end()) {
          fid->path = from->second.path;
          fid->uname = from->second.uname;
          fid->aname = from->second.aname;
        }
        walkNames(fid->path, p.names);
        fid->live = true;
      } else {
        internalClunk(p.deviceNew);
      }
      break;
    }
    case Topen:
    case Tcreate:
      if (!failed && c != nullptr) {
        auto f = c->fids.find(p.fid);
        if (f != c->fids.end()) {
          f->second.mode = p.mode;
          if (p.type == Tcreate) walkNames(f->second.path, p.names);
        }
      }
      break;
    case Tflush: {
      auto old = pending_.find(p.flushOf);
      if (old != pending_.end()) {
        Pending& o = old->second;
        if (!o.answered) {
          // Flushed before it was answered: it took no effect, and no reply
          // comes for it.
          o.answered = true;
          --inFlight_;
          if (o.deviceNew != NOFID) {
            if (o.client != nullptr) {
              auto f = o.client->fids.find(o.newfid);
              if (f != o.client->fids.end() && f->second.device == o.deviceNew) {
                o.client->fids.erase(f);
              }
            }
            giveBackDeviceFid(o.deviceNew);
          }
          if (o.deviceClunk != NOFID) {
            // Not clunked after all: the session may clunk it again.
            FidState* kept = nullptr;
            if (o.client != nullptr) {
              auto f = o.client->fids.find(o.fid);
              if (f != o.client->fids.end() && f->second.device == o.deviceClunk) kept = &f->second;
            }
            if (kept != nullptr) {
              kept->clunking = false;
            } else {
              internalClunk(o.deviceClunk);
            }
          }
          if (o.client != nullptr) {
            o.client->tags.erase(o.tag);
            --o.client->unanswered;
          }
          o.client = nullptr;
        }
        if (--o.flushers == 0) {
          const uint16_t flushed = p.flushOf;
          pending_.erase(flushed);
          quarantine(flushed);
        }
      }
      break;
    }
    default:
      break;
  }
  if (p.deviceClunk != NOFID) {
    // The session's entry holds the number while it lasts; an orphaned
    // clunk holds it itself.
    bool holds = c == nullptr;
    if (c != nullptr) {
      auto f = c->fids.find(p.fid);
      if (f != c->fids.end() && f->second.device == p.deviceClunk) {
        c->fids.erase(f);
        holds = true;
      }
    }
    if (holds) giveBackDeviceFid(p.deviceClunk);
  }
  if (c != nullptr) {
    uint8_t* out = const_cast<uint8_t*>(bytes);
    put16(out + 5, p.tag);
    c->tags.erase(p.tag);
    --c->unanswered;
    reply(*c, out, size, true);
  }
  p.client = nullptr;
  p.answered = true;
  if (p.flushers == 0) freeEntry(deviceTag);
  schedule();
}

// Every request in flight or queued is answered "device gone" (a Tflush
// with its Rflush, after the request it named); the fids stay for the
// replay.
void Broker::lost() {
  up_ = false;
  connection_.reset();
  outgoing_.clear();
  outgoingFrames_.clear();
  internal_.clear();
  rotation_.clear();
  inFlight_ = 0;
  std::vector<std::pair<uint16_t, Pending>> all(pending_.begin(), pending_.end());
  std::sort(all.begin(), all.end(), [](const std::pair<uint16_t, Pending>& a,
                                       const std::pair<uint16_t, Pending>& b) {
    return (a.second.type == Tflush) < (b.second.type == Tflush);
  });
  std::vector<uint32_t> freed;
  for (auto& entry : all) {
    Pending& p = entry.second;
    if (p.answered) continue;
    for (const uint32_t number : {p.deviceNew, p.deviceClunk}) {
      if (number == NOFID) continue;
      if (p.client != nullptr) {
        auto f = p.client->fids.find(number == p.deviceNew ? p.newfid : p.fid);
        if (f != p.client->fids.end() && f->second.device == number) p.client->fids.erase(f);
      }
      // A walk and the clunk behind it name the same number.
      if (std::find(freed.begin(), freed.end(), number) == freed.end()) freed.push_back(number);
    }
  }
  for (uint32_t number : freed) {
    --fidsInUse_;
    freeFids_.push_back(number);
  }
  for (auto& entry : all) {
    Pending& p = entry.second;
    if (p.client == nullptr || p.answered) continue;
    p.client->tags.erase(p.tag);
    --p.client->unanswered;
    if (p.type == Tflush) {
      replyEmpty(*p.client, Rflush, p.tag, true);
    } else {
      replyError(*p.client, p.tag, GONE, true);
    }
  }
  for (auto& c : clients_) {
    c.second->queued.clear();
    c.second->inRotation = false;
  }
  pending_.clear();
  quarantined_.clear();
  std::fill(tagsUsed_.begin(), tagsUsed_.end(), 0);
  // What the device held is gone with it; the live fids' numbers wait for
  // the replay, every other number is free.
}

}  // namespace broker
