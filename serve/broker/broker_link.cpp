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
          if (o.type == Tflush) {  // a flush of a flush: its own target is not flushed by it
            auto inner = pending_.find(o.flushOf);
            if (inner != pending_.end() && --inner->second.flushers == 0 && inner->second.answered) {
              pending_.erase(inner);
              quarantine(o.flushOf);
            }
          }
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

// Every request in flight or queued is answered as an I/O error (a Tflush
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
