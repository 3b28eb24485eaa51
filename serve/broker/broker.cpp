/*
 * Shares one device connection among many sessions, each with its own tags and fids. request()
 * checks a frame, writes the device's numbers over the session's, files a Pending under the device
 * tag and queues the frame. schedule() then moves queued frames to outgoing_ while the window has
 * room, and wakes the link thread. Answers made here go to the session's inbox, which collect()
 * empties. The state is guarded by lock_: entry points such as request() and close() take it, and
 * helpers such as forward(), queue() and schedule() run with it held, so they must not take it
 * again.
 */
#include "serve/broker/broker.h"
#include "serve/broker/broker_state.h"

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

using namespace detail;

Broker::Broker(ConnectionFactory factory, BrokerOptions options)
    : factory_(std::move(factory)), options_(options), tagsUsed_(1024, 0) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw vireo::Error("cannot make the broker's wake-up", -1);
  try {
    connection_ = factory_();
    if (!connection_) throw vireo::CannotConnectError();
  } catch (...) {
    ::close(wakeFd_);
    // The destructor does not run for a constructor that throws, so the descriptor is closed here.
    throw;
  }
  deviceMsize_ = std::min<uint32_t>(connection_->maxMessage(), MAXMESSAGE);
  // A window of 0 in the options means the connection's own.
  window_ = options_.window != 0 ? options_.window : connection_->window();
  up_ = true;
  // Started last, because run() works on this object from the moment the thread exists.
  link_ = std::thread([this] { run(); });
}

Broker::~Broker() {
  // Joins the link thread first, so that it cannot use the wake-up descriptor after it is closed.
  shutdown();
  ::close(wakeFd_);
}

// Safe with or without the lock held.
void Broker::wakeLink() {
  // Reaches a thread in either kind of wait: on the condition variable, or in a poll of wakeFd_.
  wakeLink_.notify_all();
  const uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof one);  // fails only when already woken
  (void)ignored;
}

void Broker::shutdown() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock, so that a thread checking it before a wait cannot miss the change. The
    // lock is let go before the join, as the link thread may need it to finish.
    stopping_ = true;
  }
  wakeLink();
  // A second call, such as the destructor's after an explicit shutdown, finds nothing to join.
  if (link_.joinable()) link_.join();
  std::lock_guard<std::mutex> hold(lock_);
  if (up_) lost();
}

// The caller gets a plain pointer and must hand it back to close(), which frees it; clients_ does
// not own it. The unique_ptr covers the case of the map insertion throwing.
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
  // Declared before the lock guard, so the client is freed after the lock is released. By then
  // endSession has taken it out of the rotation and out of its pending requests.
  std::unique_ptr<Client> c(client);
  std::lock_guard<std::mutex> hold(lock_);
  endSession(*c);
  clients_.erase(c->id);
  // Sends off the clunks and flushes that endSession has just queued, and offers the freed turn to
  // other sessions.
  schedule();
}

// The caller is to ask this before passing on another frame: request() does not check the limit
// itself.
bool Broker::acceptsMore(const Client* c) const {
  std::lock_guard<std::mutex> hold(lock_);
  return c->unanswered < options_.sessionRequests;
}

void Broker::collect(Client* c, std::string& into) {
  std::lock_guard<std::mutex> hold(lock_);
  if (into.empty()) {
    // The swap avoids a copy and leaves the inbox with the caller's empty buffer.
    into.swap(c->inbox);
  } else {
    into += c->inbox;
    c->inbox.clear();
  }
  // A large buffer is dropped, so that an idle session does not keep the memory of one big burst.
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
  // The session is told only when its inbox goes from empty to filled, so it must collect
  // everything each time. During request() the callback runs with lock_ held and must not call
  // back into a method that takes it.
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
  // The size field counts the whole message, itself included; the type follows at byte 4 and the
  // tag at 5.
  put32(buf, HEADERSIZE);
  buf[4] = type;
  put16(buf + 5, tag);
  reply(c, buf, HEADERSIZE, notify);
}

// --- device fids and tags ---

uint32_t Broker::takeDeviceFid() {
  ++fidsInUse_;
  // Returned numbers are used again before a new one is drawn, so nextFid_ grows only when none is
  // free.
  if (!freeFids_.empty()) {
    const uint32_t fid = freeFids_.back();
    freeFids_.pop_back();
    return fid;
  }
  return nextFid_++;
}

void Broker::giveBackDeviceFid(uint32_t fid) {
  // NOFID stands for "none was taken", so it must not lower the count.
  if (fid == NOFID) return;
  --fidsInUse_;
  if (up_) {
    freeFids_.push_back(fid);
  } else {
    // While the device is down the number is set aside, where takeDeviceFid cannot hand it out.
    limbo_.push_back(fid);
  }
}

int Broker::takeDeviceTag() {
  // Searches onward from the last tag given, so a freed tag is reused as late as possible. The
  // wrap comes just before NOTAG, which is thus not handed out. In the bitmap, tag 130 is bit 2 of
  // word 2. After NOTAG tries every tag is known to be taken.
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
  // Tags waiting here stay marked in tagsUsed_; the oldest is unmarked once more than QUARANTINED
  // wait.
  if (quarantined_.size() > QUARANTINED) {
    const uint16_t free = quarantined_.front();
    quarantined_.pop_front();
    tagsUsed_[free / 64] &= ~(uint64_t(1) << (free % 64));
  }
}

// Frees the tag at once, without quarantine, and destroys the Pending, so any reference to it must
// be done with before the call.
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
  // Only the first six characters count, so "9P2000.u" is accepted and answered with plain
  // "9P2000".
  const bool ours = std::strncmp(version, "9P2000", 6) == 0;
  m.version = ours ? "9P2000" : "unknown";
  m.msize = std::min(msize, deviceMsize_);
  // A smaller msize still gets its answer, but the session stays unversioned and its next requests
  // are refused. The floor also keeps forward() from going below zero when it subtracts RREADHEAD.
  if (ours && m.msize >= 256) {
    c.versioned = true;
    c.msize = m.msize;
  }
  uint8_t buf[64];
  reply(c, buf, packMessage(m, buf, sizeof buf), false);
}

// False means the frame broke the protocol: it was malformed, not a request, or used a tag that is
// taken or reserved. A request that is merely refused gets an Rerror and returns true. The frame
// is rewritten in place on its way to the device.
bool Broker::request(Client* client, uint8_t* frame, uint32_t size) {
  Client& c = *client;
  // Unpacked from a copy: unpacking writes the texts' terminators into it,
  // and the frame goes on as it came.
  std::string copy(reinterpret_cast<const char*>(frame), size);
  StyxMessage m;
  // The size is tested before it is cut to 16 bits for unpackMessage.
  if (size > MAXMESSAGE ||
      unpackMessage(reinterpret_cast<uint8_t*>(&copy[0]), static_cast<uint16_t>(size), m) != size ||
      !isRequestType(m.type)) {
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  // Comes before the tag check because a Tversion normally carries NOTAG.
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

// Replaces the tag and fids at their fixed places, so the frame keeps its size. Each early return
// has already put the session's answer in its inbox.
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
    auto found = pending_.find(oldDevice);
    if (found == pending_.end()) {
      replyEmpty(c, Rflush, tag);
      return true;
    }
    Pending& target = found->second;
    // Once sent, a request can only be called off by asking the device; before that the broker
    // settles it alone.
    if (!target.sent) {
      // Still queued: it never reaches the device.
      auto& q = c.queued;
      for (auto it = q.begin(); it != q.end(); ++it) {
        if (it->first == oldDevice) {
          q.erase(it);
          break;
        }
      }
      // unsend reads target, which freeEntry destroys, so the order matters. The old request gets
      // no reply of its own: the Rflush settles both.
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
    // Keeps the flushed request's entry alive: even when answered, it is freed only after its last
    // flusher is done.
    ++target.flushers;
    put16(frame + 5, static_cast<uint16_t>(deviceTag));
    // Both tags become the device's: if session tag 1 went out as 40, a flush of it under device
    // tag 41 names 40.
    put16(frame + 7, oldDevice);
    c.tags[tag] = static_cast<uint16_t>(deviceTag);
    ++c.unanswered;
    queue(&c, static_cast<uint16_t>(deviceTag), std::string(reinterpret_cast<char*>(frame), size));
    return true;
  }

  // A Topen is refused only for a mode that writes, so reading stays possible.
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
    // A clunk is already queued or sent, so the fid counts as unknown although its entry stays
    // until the answer.
    if (fid.clunking) {
      replyError(c, tag, UNKNOWN_FID);
      return true;
    }
    if (fid.stale) {
      // A stale fid can only be let go. That needs no word to the device, so its number is given
      // back at once.
      if (m.type == Tclunk || m.type == Tremove) {
        giveBackDeviceFid(fid.device);
        c.fids.erase(f);
        if (m.type == Tclunk) {
          replyEmpty(c, Rclunk, tag);
        } else {
          // The fid goes, but nothing was removed on the device, so the session has to get an
          // error.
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
      // The entry exists before the device has answered, so a request sent right behind the attach
      // can already name the fid.
      FidState& made = c.fids[m.fid];
      made.device = p.deviceNew;
      put32(frame + FID_AT, p.deviceNew);
      put32(frame + SECOND_FID_AT, NOFID);  // the broker offers no authentication
      break;
    }
    case Twalk: {
      for (uint16_t i = 0; i < m.nwname; ++i) p.names.emplace_back(m.wname[i]);
      p.newfid = m.newfid;
      // A walk onto its own fid takes no new device number, so deviceNew is left unset and there
      // is none to give back.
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
      // The count is only ever lowered; a read may return less than was asked for.
      if (m.count > most) put32(frame + READ_COUNT_AT, most);
      break;
    }
    case Tclunk:
    case Tremove: {
      // The fid is gone whatever the answer, once the device has answered.
      FidState& fid = c.fids[m.fid];
      // The number is kept in the Pending and not given back yet, since the device still uses it
      // until it answers.
      p.deviceClunk = fid.device;
      fid.clunking = true;
      break;
    }
    default:
      break;
  }

  const int deviceTag = takeDeviceTag();
  // The tag is taken last, so a failure has to undo the fid made above or the clunk mark.
  // Otherwise the session would keep a fid the device was never asked for, or lose one it still
  // holds.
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
  // The two maps mirror each other: c.tags leads from the session's tag to the device's, and the
  // Pending filed under that holds the session's tag.
  c.tags[tag] = static_cast<uint16_t>(deviceTag);
  ++c.unanswered;
  queue(&c, static_cast<uint16_t>(deviceTag), std::string(reinterpret_cast<char*>(frame), size));
  return true;
}

// Undoes what a request that never left did to the session's fids, and
// to the request a Tflush named.
void Broker::unsend(Client& c, const Pending& p) {
  if (p.type == Tflush) {
    auto old = pending_.find(p.flushOf);
    // The flushed request may have been answered in the meantime, its entry kept only for this
    // Tflush; the last one to go frees it.
    if (old != pending_.end() && --old->second.flushers == 0 && old->second.answered) {
      freeEntry(p.flushOf);
    }
  }
  if (p.deviceNew != NOFID) {
    auto f = c.fids.find(p.newfid);
    // The device number is compared too, because the session's fid may since have come to stand
    // for another one.
    if (f != c.fids.end() && f->second.device == p.deviceNew) c.fids.erase(f);
    giveBackDeviceFid(p.deviceNew);
  }
  if (p.deviceClunk != NOFID) {
    auto f = c.fids.find(p.fid);
    // The clunk never left, so the fid is usable again.
    if (f != c.fids.end() && f->second.device == p.deviceClunk) f->second.clunking = false;
  }
}

void Broker::queue(Client* c, uint16_t deviceTag, std::string bytes) {
  c->queued.emplace_back(deviceTag, std::move(bytes));
  // The flag keeps a session in the rotation at most once, however many requests it has queued, so
  // a busy one gets no extra turns.
  if (!c->inRotation) {
    c->inRotation = true;
    rotation_.push_back(c);
  }
}

// Lets go of a device fid for which no session waits. With the device down there is nobody to
// tell, and only the number is returned.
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
  // Room enough: a Tclunk is 4 + 1 + 2 + 4 = 11 bytes.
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
  auto old = pending_.find(oldDevice);
  // Counted like a session's own Tflush, so the old entry outlives the flush that names it.
  if (old != pending_.end()) ++old->second.flushers;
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
  // Goes first because unsend changes c.fids: fids that were never made disappear, and those whose
  // clunk was still queued become ordinary ones again, to be clunked below.
  for (auto& q : c.queued) {
    auto entry = pending_.find(q.first);
    if (entry == pending_.end()) continue;
    unsend(c, entry->second);
    freeEntry(q.first);
  }
  c.queued.clear();
  if (c.inRotation) {
    // inRotation promises that the find succeeds.
    rotation_.erase(std::find(rotation_.begin(), rotation_.end(), &c));
    c.inRotation = false;
  }
  std::vector<uint16_t> orphans;
  std::vector<uint32_t> beingMade;
  for (auto& t : c.tags) {
    orphans.push_back(t.second);
    auto it = pending_.find(t.second);
    // Collects device fids whose attach or walk is unanswered. If fid 12 is both being made and
    // being clunked, two requests would give 12 back, and it could then go to two holders.
    if (it != pending_.end() && it->second.deviceNew != NOFID && !it->second.answered) {
      beingMade.push_back(it->second.deviceNew);
    }
  }
  for (uint16_t deviceTag : orphans) {
    auto it = pending_.find(deviceTag);
    // Entries freed above are still listed in c.tags and are passed over here.
    if (it == pending_.end()) continue;
    Pending& p = it->second;
    // The reply must find no session, since close() frees the client soon after.
    p.client = nullptr;
    // The attach or walk making the fid lets its number go, not the clunk.
    if (p.deviceClunk != NOFID &&
        std::find(beingMade.begin(), beingMade.end(), p.deviceClunk) != beingMade.end()) {
      p.deviceClunk = NOFID;
    }
    // Taken out before the loop over c.fids, which would otherwise clunk a fid the device may not
    // have made yet.
    if (p.newfid != NOFID && p.deviceNew != NOFID) c.fids.erase(p.newfid);  // settled on reply
    if (p.type != Tflush && !p.answered && up_) internalFlush(deviceTag);
  }
  for (auto& f : c.fids) {
    if (f.second.clunking) continue;  // let go when its clunk is answered
    if (f.second.stale) {
      // No clunk is sent for a stale fid; only its number goes back.
      giveBackDeviceFid(f.second.device);
    } else {
      internalClunk(f.second.device);
    }
  }
  c.fids.clear();
  c.tags.clear();
  c.unanswered = 0;
  // Until the next Tversion the session's other requests are refused.
  c.versioned = false;
  c.msize = MAXMESSAGE;
}

// Takes turns: the broker's own requests first, then one request from each
// session with some queued, in order, while the window has room.
void Broker::schedule() {
  bool any = false;
  // With a1 and a2 queued by one session and b1 by the next, the order sent is a1, b1, a2.
  while (up_ && inFlight_ < window_) {
    std::pair<uint16_t, std::string> next;
    if (!internal_.empty()) {
      next = std::move(internal_.front());
      internal_.pop_front();
    } else if (!rotation_.empty()) {
      Client* c = rotation_.front();
      rotation_.pop_front();
      if (c->queued.empty()) {  // a Tflush took its last one back
        c->inRotation = false;
        continue;
      }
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
    auto entry = pending_.find(next.first);
    // A cancelled request takes no place in the window, as inFlight_ is raised only below.
    if (entry == pending_.end()) continue;  // let go of before it could leave
    // From here on a flush has to go through the device.
    entry->second.sent = true;
    ++inFlight_;
    outgoing_ += next.second;
    // Records where each frame ends: starting from an empty buffer, frames of 11 and 23 bytes give
    // 11 and 34.
    outgoingFrames_.push_back(outgoing_.size());
    any = true;
  }
  // One wake-up serves the whole batch, and none is made when nothing was added.
  if (any) wakeLink();
}

}  // namespace broker
