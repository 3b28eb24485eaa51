#include "client/pipelined.h"

#include <exception>
#include <algorithm>
#include <cstring>
#include <cstdint>
#include <array>
#include <vector>

#include "client/pipeline.h"
#include "client/stopping.h"

namespace vireo {
namespace {

// Where a path's walk starts and the names it takes, as written: the
// server resolves "." and "..". Held in place, so that a short path costs
// no allocation.
struct Route {
  uint32_t start = 0;
  std::array<std::string, styx::MAXWELEM> names;
  size_t count = 0;
  std::string path;  // normalised, absolute
};

// False when the path needs more than one Twalk or none (the empty path
// stays with the one-at-a-time way, which gives the server's answer).
bool route(Client& client, const std::string& path, Route& r) {
  if (path.find('\0') != std::string::npos) throw Error("bad path", -1);
  if (path.empty()) return false;
  const bool absolute = path[0] == '/';
  // Without "." or "..", normalising only joins the names to the start.
  bool plain = true;
  for (size_t position = 0;;) {
    const size_t first = path.find_first_not_of('/', position);
    if (first == std::string::npos) break;
    const size_t end = std::min(path.find('/', first), path.size());
    if (r.count == styx::MAXWELEM) return false;
    std::string& name = r.names[r.count++];
    name.assign(path, first, end - first);
    if (name == "." || name == "..") plain = false;
    position = end;
  }
  if (plain) {
    r.path = absolute ? "/" : client.cwd();
    for (size_t i = 0; i < r.count; ++i) {
      if (r.path.size() > 1) r.path += '/';
      r.path += r.names[i];
    }
  } else {
    r.path = absolute ? path : client.cwd() + "/" + path;
    normalisePath(r.path);
  }
  r.start = absolute ? client.rootFid() : client.cwdFid();
  return true;
}

styx::StyxMessage walkRequest(const Route& r, uint32_t fid) {
  styx::StyxMessage m;
  m.type = styx::Twalk;
  m.fid = r.start;
  m.newfid = fid;
  m.nwname = static_cast<uint16_t>(r.count);
  for (size_t i = 0; i < r.count; ++i) m.wname[i] = r.names[i].c_str();
  return m;
}

styx::StyxMessage fidRequest(uint8_t type, uint32_t fid) {
  styx::StyxMessage m;
  m.type = type;
  m.fid = fid;
  return m;
}

styx::StyxMessage openRequest(uint32_t fid, uint8_t mode) {
  styx::StyxMessage m = fidRequest(styx::Topen, fid);
  m.mode = mode;
  return m;
}

// A fid number drawn for one sequence and given back at its end.
class FidNumber {
 public:
  explicit FidNumber(Client& client)
      : client_(client), fid_(client.nextFid()), unwinding_(std::uncaught_exceptions()) {}
  ~FidNumber() {
    // A stopped call's walk may have made the fid; its pipeline was flushed,
    // so a clunk of its own meets its own reply.
    if (std::uncaught_exceptions() > unwinding_ && CallStopped::unwinding()) {
      PipelinedOps::clunkQuietly(client_, fid_);
    }
    client_.releaseFid(fid_);
  }
  FidNumber(const FidNumber&) = delete;
  FidNumber& operator=(const FidNumber&) = delete;
  operator uint32_t() const { return fid_; }

 private:
  Client& client_;
  uint32_t fid_;
  int unwinding_;
};

// The walk's reply: its error is the sequence's, and one that stops short
// made no fid. Returns the qid type of the last name walked.
uint8_t checkWalk(Pipeline& pipeline, size_t walk, const Route& r) {
  const styx::StyxMessage& reply = pipeline.result(walk);
  if (reply.nwqid < r.count) throw Error("path not found", -1);
  return reply.nwqid == 0 ? uint8_t{styx::QTDIR} : reply.wqid[reply.nwqid - 1].type;
}

// Reads or writes one open fid from an offset, keeping up to a window of
// messages in flight. The window opens at one message and doubles with
// each full one, so a small file costs a single request. Messages are
// taken in the order sent, so the bytes counted are always contiguous; the
// first short one ends the transfer, and those sent past it are drained.
class Window {
 public:
  Window(Pipeline& pipeline, uint32_t fid, uint32_t piece, uint32_t window, uint64_t start,
         uint64_t length)
      : pipeline_(pipeline), fid_(fid), piece_(std::max<uint32_t>(piece, 1)),
        window_(std::clamp<uint32_t>(window, 1, Connection::MAXWINDOW)), start_(start), length_(length), next_(start) {}

  // Queues what the window allows; the next step sends it.
  void issue() {
    while (!stopped_ && slots_.size() < allowed_ && (next_ < start_ + length_ || !issued_)) {
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(piece_, start_ + length_ - next_));
      size_t n = 0;
      if (!place(next_ - start_, count, n)) return;
      issued_ = true;
      lastIssued_ = n;
      slots_.push(Slot{n, next_, count});
      next_ += count;
    }
  }
  // Takes the oldest message's reply; false when none is in flight.
  bool step() {
    if (slots_.empty()) return false;
    pipeline_.send();
    const Slot slot = slots_.pop();
    const Pipeline::Reply& reply = pipeline_.await(slot.n);
    if (!stopped_) {
      if (reply.failed) {
        stopped_ = true;
        failed_ = true;
        error_ = reply.error;
      } else {
        done_ = slot.offset + reply.message.count - start_;
        last_ = reply.message.count;
        if (reply.message.count < slot.count) {
          stopped_ = true;
        } else {
          allowed_ = std::min(window_, allowed_ * 2);
        }
      }
    }
    observe();
    // Requests queued after the window's own (a clunk) stay to be asked for.
    pipeline_.forget(slots_.empty() ? lastIssued_ + 1 : slots_.front().n);
    return true;
  }
  void run() {
    issue();
    while (step()) {
      // Ctrl-C is seen between messages; what is still in flight is
      // drained on the way out.
      checkInterrupt();
      issue();
    }
  }

  bool failed() const { return failed_; }
  // The first failure's text, thrown.
  [[noreturn]] void raise() const { throw Error(error_, -1); }
  uint64_t done() const { return done_; }
  // The last message counted moved nothing: the end of the file (reads)
  // or a server that takes no more (writes).
  bool movedNothing() const { return last_ == 0; }
  bool stopped() const { return stopped_; }
  // The count of the last message counted.
  uint32_t lastCount() const { return last_; }

 protected:
  // Queues the message for the bytes at position (from start); false
  // when it must wait until nothing is in flight.
  virtual bool place(uint64_t position, uint32_t count, size_t& n) = 0;
  // Looks at replies that came while waiting.
  virtual void observe() {}
  bool idle() const { return slots_.empty(); }

  Pipeline& pipeline_;
  uint32_t fid_;

 private:
  struct Slot {
    size_t n;
    uint64_t offset;
    uint32_t count;
  };
  // The messages in flight, oldest first; a window never holds more than
  // the connection's largest.
  class Slots {
   public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    const Slot& front() const { return ring_[first_]; }
    void push(const Slot& slot) { ring_[(first_ + size_++) % ring_.size()] = slot; }
    Slot pop() {
      const Slot slot = ring_[first_];
      first_ = (first_ + 1) % ring_.size();
      --size_;
      return slot;
    }

   private:
    // Left unset: a slot is written before it is read, and zeroing them
    // would cost a small read more than its reply.
    std::array<Slot, Connection::MAXWINDOW> ring_;
    size_t first_ = 0;
    size_t size_ = 0;
  };
  uint32_t piece_;
  uint32_t window_;
  uint32_t allowed_ = 1;
  uint64_t start_;
  uint64_t length_;
  uint64_t next_;
  bool issued_ = false;
  size_t lastIssued_ = 0;
  bool stopped_ = false;
  bool failed_ = false;
  std::string error_;
  uint64_t done_ = 0;
  uint32_t last_ = 1;
  Slots slots_;
};

// Treads whose data lands in a buffer at its offset. The buffer grows
// ahead of the reads, by doubling, or at once to the file's length when a
// Tstat (sent once the first read came back full) gives one; it moves only
// while no read is in flight, since the replies are received straight
// into it.
class ReadWindow : public Window {
 public:
  ReadWindow(Pipeline& pipeline, uint32_t fid, uint32_t piece, uint32_t window, ReadBuffer& into,
             size_t base, uint64_t start, uint64_t maximum)
      : Window(pipeline, fid, piece, window, start, maximum), into_(into), base_(base),
        limit_(static_cast<size_t>(std::min<uint64_t>(base + maximum, SIZE_MAX))), from_(start) {}

  // Asks for the file's length once the transfer proves long.
  void sizeFromStat() { wantStat_ = true; }

 protected:
  bool place(uint64_t position, uint32_t count, size_t& n) override {
    if (wantStat_ && position != 0) {
      wantStat_ = false;
      stat_ = pipeline_.add(fidRequest(styx::Tstat, fid_));
      statPending_ = true;
    }
    const size_t end = static_cast<size_t>(base_ + position + count);
    if (end > into_.capacity()) {
      if (!idle()) return false;
      // To the file's length when known, else by doubling.
      const size_t ahead = wanted_ > end ? wanted_ : into_.capacity() * 2;
      start_ = into_.reserve(std::min<size_t>(std::max(end, ahead), limit_));
    } else if (start_ == nullptr) {
      start_ = into_.reserve(end);
    }
    into_.prepare(end);
    styx::StyxMessage m = fidRequest(styx::Tread, fid_);
    m.offset = from_ + position;
    m.count = count;
    n = pipeline_.add(m, start_ + base_ + position);
    return true;
  }
  void observe() override {
    if (!statPending_ || !pipeline_.answered(stat_)) return;
    // Once looked at, the Tstat may be forgotten with the reads before it.
    statPending_ = false;
    const Pipeline::Reply& reply = pipeline_.await(stat_);
    if (reply.failed) return;
    try {
      const uint64_t length = Dirent(reply.message).size();
      // Room for the whole file and the read that finds its end.
      if (length > from_ && length - from_ < limit_ - base_) {
        wanted_ = static_cast<size_t>(base_ + (length - from_) + styx::MAXMESSAGE);
      }
    } catch (const Error&) {
      // No length to go by: the buffer keeps doubling.
    }
  }

 private:
  ReadBuffer& into_;
  uint8_t* start_ = nullptr;
  size_t base_;
  size_t limit_;
  uint64_t from_;
  bool wantStat_ = false;
  bool statPending_ = false;
  size_t stat_ = 0;
  size_t wanted_ = 0;
};

class WriteWindow : public Window {
 public:
  WriteWindow(Pipeline& pipeline, uint32_t fid, uint32_t piece, uint32_t window,
              const uint8_t* bytes, uint64_t length)
      : Window(pipeline, fid, piece, window, 0, length), bytes_(bytes) {}

 protected:
  bool place(uint64_t position, uint32_t count, size_t& n) override {
    styx::StyxMessage m = fidRequest(styx::Twrite, fid_);
    m.offset = position;
    m.count = count;
    m.data = count != 0 ? bytes_ + position : nullptr;
    n = pipeline_.add(m);
    return true;
  }

 private:
  const uint8_t* bytes_;
};

// A server that always answers a read with a little less than asked (its
// own limit is lower) would end every window after one message; the next
// ones ask for what it gave. A much shorter read is taken for the end of
// what was there, so that an odd reply cannot shrink every later one.
uint32_t learnedPiece(uint32_t piece, uint32_t lastCount) {
  return lastCount >= piece / 2 && lastCount < piece ? lastCount : piece;
}

// A Tclunk that went with a sequence: if the server refused it, the fid
// may still be live (it ran before the walk), so it is clunked again.
void settleClunk(Client& client, Pipeline& pipeline, size_t clunk, uint32_t fid) {
  if (!pipeline.await(clunk).failed) return;
  pipeline.drain();
  PipelinedOps::clunkQuietly(client, fid);
}

// Clunks a fid the sequence made once nothing of it is in flight, so that
// the one-at-a-time Tclunk meets its own reply.
void clunkAfter(Client& client, Pipeline& pipeline, uint32_t fid) {
  pipeline.drain();
  PipelinedOps::clunkQuietly(client, fid);
}

// Whether a failure after a successful walk may come from the server
// taking the requests out of order, so that the sequence is worth doing
// again one request at a time.
bool worthRetrying(const Client& client) { return !client.connection()->answersInOrder(); }

}  // namespace

uint8_t* StringBuffer::reserve(size_t size) {
  constexpr size_t SMALL = styx::MAXMESSAGE + 1;
  if (size <= capacity_) {
    return small_ != nullptr ? small_ : reinterpret_cast<uint8_t*>(&bytes_[base_]);
  }
  // One message's room per thread, reused: reads of small files are the
  // common case and should cost no allocation.
  thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[SMALL]);
  if (capacity_ == 0 && size <= SMALL) {
    small_ = scratch.get();
    capacity_ = size;
    return small_;
  }
  // A reallocation keeps only the bytes inside the size: every byte a read
  // wrote lies below ready_, which prepare() moved past it.
  if (small_ != nullptr) {
    bytes_.reserve(base_ + size);
    bytes_.resize(base_ + capacity_);
    std::memcpy(&bytes_[base_], small_, capacity_);
    ready_ = capacity_;
    small_ = nullptr;
  } else {
    bytes_.reserve(base_ + size);
  }
  capacity_ = size;
  return reinterpret_cast<uint8_t*>(&bytes_[0]) + base_;
}

void StringBuffer::prepare(size_t end) {
  if (small_ != nullptr || end <= ready_) return;
  // Zeroed in steps much larger than a message, yet small enough to stay
  // in cache until the reads write over them.
  constexpr size_t STEP = 1u << 20;
  ready_ = std::min(capacity_, std::max(end, ready_ + STEP));
  bytes_.resize(base_ + ready_);
}

void StringBuffer::finish(size_t length) {
  if (small_ != nullptr) {
    bytes_.append(reinterpret_cast<const char*>(small_), length);
    small_ = nullptr;
  } else {
    bytes_.resize(base_ + length);
  }
  capacity_ = 0;
  ready_ = 0;
}

uint64_t PipelinedOps::readAll(Client& client, const std::string& path, std::string& into,
                               uint64_t maximum) {
  const size_t base = into.size();
  StringBuffer buffer(into);
  try {
    const uint64_t total = readAll(client, path, buffer, 0, maximum);
    buffer.finish(static_cast<size_t>(total));
    return total;
  } catch (...) {
    into.resize(base);
    throw;
  }
}

uint64_t PipelinedOps::readOpen(Client& client, uint32_t fid, ReadBuffer& into, size_t base,
                                uint64_t offset, uint64_t maximum) {
  // Nothing is set up on a connection that cannot carry a request (one
  // inherited through fork() among them).
  if (!client.connection()->isConnected()) throw NotConnectedError();
  Connection& connection = *client.connection();
  uint64_t total = 0;
  const ConnectionTraits traits = connection.traitsAsSet();
  uint32_t piece = Client::maxReadFor(traits.maxMessage);
  // Each pass ends at a short read; only a read that moves nothing ends
  // the file.
  while (total < maximum) {
    Pipeline pipeline(connection, traits);
    ReadWindow bulk(pipeline, fid, piece, traits.window, into, base + total,
                    offset + total, maximum - total);
    // The Tstat goes beside a read: only where more than one request may
    // be in flight.
    if (total == 0 && (traits.pipelinesByDefault || traits.window > 1)) bulk.sizeFromStat();
    bulk.run();
    if (bulk.failed()) bulk.raise();
    total += bulk.done();
    if (bulk.movedNothing()) break;
    piece = learnedPiece(piece, bulk.lastCount());
  }
  return total;
}

uint64_t PipelinedOps::readAll(Client& client, const std::string& path, ReadBuffer& into,
                               size_t base, uint64_t maximum) {
  // Nothing is set up on a connection that cannot carry a request (one
  // inherited through fork() among them).
  if (!client.connection()->isConnected()) throw NotConnectedError();
  Route r;
  auto oneByOne = [&]() -> uint64_t {
    File file(&client, path, OpenMode::read());
    if (maximum == 0) return 0;
    return readOpen(client, file.handle().fid(), into, base, 0, maximum);
  };
  Connection& connection = *client.connection();
  const ConnectionTraits traits = connection.traitsAsSet();
  if (!traits.pipelinesByDefault || !route(client, path, r)) return oneByOne();
  uint32_t piece = Client::maxReadFor(traits.maxMessage);
  uint64_t total = 0;
  // Each pass walks a fresh fid: a pass ends with its clunk sent beside
  // the read that should find the end, and only a file whose reads come
  // short of its end needs another.
  while (true) {
    Pipeline pipeline(connection, traits);
    const FidNumber fid(client);
    const size_t walk = pipeline.add(walkRequest(r, fid));
    const size_t open = pipeline.add(openRequest(fid, styx::OREAD));
    if (maximum == 0) {
      const size_t clunk = pipeline.add(fidRequest(styx::Tclunk, fid));
      pipeline.send();
      checkWalk(pipeline, walk, r);
      settleClunk(client, pipeline, clunk, fid);
      if (pipeline.await(open).failed && worthRetrying(client)) {
        pipeline.drain();
        return oneByOne();
      }
      pipeline.result(open);
      return 0;
    }
    ReadWindow bulk(pipeline, fid, piece, traits.window, into, base + total, total,
                    maximum - total);
    if (total == 0) bulk.sizeFromStat();
    bulk.issue();
    pipeline.send();
    checkWalk(pipeline, walk, r);
    if (pipeline.await(open).failed) {
      clunkAfter(client, pipeline, fid);
      if (worthRetrying(client)) return oneByOne();
      pipeline.result(open);
    }
    bulk.run();
    if (bulk.failed()) {
      clunkAfter(client, pipeline, fid);
      if (worthRetrying(client)) return oneByOne();
      bulk.raise();
    }
    total += bulk.done();
    if (total == maximum || bulk.movedNothing()) {
      settleClunk(client, pipeline, pipeline.add(fidRequest(styx::Tclunk, fid)), fid);
      break;
    }
    ReadWindow confirm(pipeline, fid, piece, 1, into, base + total, total, maximum - total);
    confirm.issue();
    const size_t clunk = pipeline.add(fidRequest(styx::Tclunk, fid));
    confirm.run();
    settleClunk(client, pipeline, clunk, fid);
    if (confirm.failed()) {
      if (worthRetrying(client)) return oneByOne();
      confirm.raise();
    }
    total += confirm.done();
    if (total == maximum || confirm.movedNothing()) break;
    piece = learnedPiece(piece, confirm.lastCount());
  }
  return total;
}

Dirent PipelinedOps::stat(Client& client, const std::string& path) {
  Route r;
  auto oneByOne = [&] {
    Fid handle(&client, path);
    return handle.stat();
  };
  if (!client.connection()->pipelines() || !route(client, path, r)) return oneByOne();
  Pipeline pipeline(*client.connection());
  const FidNumber fid(client);
  const size_t walk = pipeline.add(walkRequest(r, fid));
  const size_t stat = pipeline.add(fidRequest(styx::Tstat, fid));
  const size_t clunk = pipeline.add(fidRequest(styx::Tclunk, fid));
  pipeline.send();
  checkWalk(pipeline, walk, r);
  settleClunk(client, pipeline, clunk, fid);
  if (pipeline.await(stat).failed && worthRetrying(client)) {
    pipeline.drain();
    return oneByOne();
  }
  return Dirent(pipeline.result(stat));
}

uint64_t PipelinedOps::writeAll(Client& client, const std::string& path, const uint8_t* bytes,
                                uint64_t length) {
  Route r;
  auto oneByOne = [&]() -> uint64_t {
    File file(&client, path, OpenMode::write().truncating());
    return file.writeAll(bytes, static_cast<size_t>(length));
  };
  if (!client.connection()->pipelines() || !route(client, path, r)) return oneByOne();
  Connection& connection = *client.connection();
  const uint32_t piece = client.maxWrite();
  Pipeline pipeline(connection);
  const FidNumber fid(client);
  const size_t walk = pipeline.add(walkRequest(r, fid));
  const size_t open = pipeline.add(openRequest(fid, styx::OWRITE | styx::OTRUNC));
  WriteWindow bulk(pipeline, fid, piece, connection.window(), bytes, length);
  bulk.issue();
  // A write that fits one message goes out with its clunk.
  size_t clunk = 0;
  const bool clunkNow = length <= piece;
  if (clunkNow) clunk = pipeline.add(fidRequest(styx::Tclunk, fid));
  pipeline.send();
  checkWalk(pipeline, walk, r);
  if (pipeline.await(open).failed) {
    if (clunkNow) {
      settleClunk(client, pipeline, clunk, fid);
    } else {
      clunkAfter(client, pipeline, fid);
    }
    pipeline.drain();
    if (worthRetrying(client)) return oneByOne();
    pipeline.result(open);
  }
  bulk.run();
  if (!clunkNow) clunk = pipeline.add(fidRequest(styx::Tclunk, fid));
  settleClunk(client, pipeline, clunk, fid);
  if (bulk.failed()) {
    pipeline.drain();
    if (worthRetrying(client)) return oneByOne();
    bulk.raise();
  }
  return bulk.done();
}

void PipelinedOps::listHere(Client& client, ListingReader& entries, std::string& walked) {
  if (client.connection()->pipelines()) return list(client, "", entries, walked);
  walked = client.cwd();
  Fid handle(&client, walked, OpenMode::read());
  readListing(client, handle, entries);
}

void PipelinedOps::listPath(Client& client, const std::string& path, ListingReader& entries,
                            std::string& walked) {
  if (client.connection()->pipelines()) {
    return list(client, path.empty() ? client.cwd() : path, entries, walked);
  }
  // One at a time the walk is tested first, so a file that is no
  // directory is never opened.
  {
    Fid handle(&client, path);
    if (!handle.isDirectory()) throw NotADirectoryError();
    walked = handle.path();
  }
  Fid handle(&client, walked, OpenMode::read());
  readListing(client, handle, entries);
}

void PipelinedOps::list(Client& client, const std::string& path, ListingReader& entries,
                        std::string& walked) {
  const bool here = path.empty();
  const std::string target = here ? client.cwd() : path;
  auto oneByOne = [&] {
    entries.clear();
    Fid handle(&client, target);
    if (!here && !handle.isDirectory()) throw NotADirectoryError();
    walked = handle.path();
    handle.open(OpenMode::read());
    readListing(client, handle, entries);
  };
  Route r;
  if (!route(client, target, r)) return oneByOne();
  Pipeline pipeline(*client.connection());
  const FidNumber fid(client);
  const size_t walk = pipeline.add(walkRequest(r, fid));
  const size_t open = pipeline.add(openRequest(fid, styx::OREAD));
  styx::StyxMessage read = fidRequest(styx::Tread, fid);
  read.count = client.maxRead();
  // The working directory is known to be one, so its first read goes at
  // once; another path is read only once its walk says it is a directory.
  size_t next = here ? pipeline.add(read) : 0;
  pipeline.send();
  const uint8_t type = checkWalk(pipeline, walk, r);
  if ((type & styx::QTDIR) == 0) {
    settleClunk(client, pipeline, pipeline.add(fidRequest(styx::Tclunk, fid)), fid);
    throw NotADirectoryError();
  }
  walked = r.path;
  bool retry = false;
  try {
    pipeline.result(open);
    if (!here) next = pipeline.add(read);
    uint64_t offset = 0;
    while (true) {
      const styx::StyxMessage& reply = pipeline.result(next);
      if (reply.count == 0) break;
      entries.add(reinterpret_cast<const char*>(reply.data), reply.count);
      offset += reply.count;
      pipeline.forget(next + 1);
      checkInterrupt();
      read.offset = offset;
      next = pipeline.add(read);
    }
  } catch (const Error&) {
    clunkAfter(client, pipeline, fid);
    if (!worthRetrying(client) || !client.connection()->isConnected()) throw;
    retry = true;
  }
  if (retry) return oneByOne();
  settleClunk(client, pipeline, pipeline.add(fidRequest(styx::Tclunk, fid)), fid);
}

}  // namespace vireo
