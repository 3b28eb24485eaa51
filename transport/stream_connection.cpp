/*
 * Carries 9P messages over a descriptor whose reads and writes a derived class supplies. Sending
 * adds the requests it finds to owed_; the first receive of a reply reads its four size bytes into
 * head_ and checks them, and receives then hand out head_ before the body. Reads of under 512
 * bytes go through ahead_, which may already hold the start of later replies and is used up before
 * the descriptor is read again. A failure closes the descriptor or calls outOfStep(), then throws.
 */
#include "transport/stream_connection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/stopping.h"
#include "client/vireo.h"
#include "transport/socket_address.h"
#include "transport/socket_wait.h"
#include "wire/bytes.h"
#include "wire/styx.h"

using sockets::Clock;

namespace {

// The peer is gone: a closed socket, a serial device unplugged or a
// pseudo-terminal whose other end closed.
bool peerGone(int error) {
  return error == ECONNRESET || error == EPIPE || error == EIO || error == ENXIO ||
         error == ENODEV;
}

constexpr int DEFAULT_TIMEOUT_MS = 10000;

// How often a stoppable wait looks whether its call should stop: well
// inside the 100 ms a person notices.
constexpr auto STOP_POLL = std::chrono::milliseconds(10);

}  // namespace

StreamConnection::StreamConnection(std::string name, int timeoutMs)
    : name_(std::move(name)), timeoutMs_(timeoutMs > 0 ? timeoutMs : DEFAULT_TIMEOUT_MS) {}

StreamConnection::~StreamConnection() { closeDescriptor(); }

void StreamConnection::closeDescriptor() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  forgetReply();
}

void StreamConnection::forgetReply() {
  inReply_ = false;
  headLeft_ = bodyLeft_ = 0;
  aheadAt_ = aheadEnd_ = 0;
  owed_ = 0;
}

void StreamConnection::lost() {
  closeDescriptor();
  throw vireo::NotConnectedError();
}

void StreamConnection::lose(const std::string& why) {
  closeDescriptor();
  throw vireo::Error(why, -1);
}

void StreamConnection::stepLost(const std::string& why) {
  outOfStep();
  throw vireo::Error(why, -1);
}

void StreamConnection::timeOut(const std::string& waitingFor) {
  stepLost("timed out after " + std::to_string(timeoutMs_) + " ms " + waitingFor);
}

// Tries the read first, so bytes already there need no poll(). After a wait, an event, a hang-up
// included, leads back to the read, which then reports data, end or error.
size_t StreamConnection::readSomeWaiting(uint8_t* into, size_t length, Clock::time_point deadline,
                                         bool mayStop) {
  while (true) {
    const ssize_t n = readSome(into, length);
    if (n > 0) {
      heardFrom_ = true;
      return static_cast<size_t>(n);
    }
    if (n == 0) lost();
    if (errno == EINTR) continue;
    if (peerGone(errno)) lost();
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      lose("cannot read from " + name_ + ": " + sockets::errorText(errno));
    }
    int events;
    if (mayStop) {
      // Looks only once a slice has passed, so a prompt reply costs no check.
      events = sockets::waitUntil(fd_, POLLIN, std::min(deadline, Clock::now() + STOP_POLL));
      // An empty slice only means that 10 ms passed. checkStop() may throw here, before a byte is
      // taken; otherwise the wait goes on towards the full deadline.
      if (events == 0 && Clock::now() < deadline) {
        vireo::checkStop();
        continue;
      }
    } else {
      events = sockets::waitUntil(fd_, POLLIN, deadline);
    }
    if (events == 0 && !heardFrom_) {
      timeOut("waiting for " + name_ +
              ", which has sent nothing since the connection was made: it may not be a 9P2000 "
              "server");
    }
    if (events == 0) timeOut("waiting for " + name_);
    if (events < 0) lose("cannot wait for " + name_ + ": " + sockets::errorText(errno));
  }
}

// Takes bytes read ahead first, since they precede what the descriptor still holds. With 3 kept
// and 10 wanted, 3 are copied and 7 are then waited for.
void StreamConnection::readExactly(uint8_t* into, size_t length, bool mayStop) {
  const size_t buffered = std::min(length, aheadEnd_ - aheadAt_);
  if (buffered != 0) {
    std::memcpy(into, ahead_ + aheadAt_, buffered);
    aheadAt_ += buffered;
    into += buffered;
    length -= buffered;
  }
  if (length == 0) return;
  // One deadline covers all the missing bytes, so a peer that trickles them cannot extend it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  if (length >= AHEAD) {
    while (length > 0) {
      const size_t n = readSomeWaiting(into, length, deadline);
      into += n;
      length -= n;
    }
    return;
  }
  // ahead_ is used up here and refilled from the front. Each pass but the last takes all it holds,
  // so when another read starts aheadEnd_ is below the wanted length, itself under 512, and room
  // is left.
  aheadAt_ = aheadEnd_ = 0;
  while (length > 0) {
    aheadEnd_ += readSomeWaiting(ahead_ + aheadEnd_, AHEAD - aheadEnd_, deadline,
                                 mayStop && aheadEnd_ == 0);
    if (aheadEnd_ < AHEAD && owed_ > 0) drainedWithRepliesOwed();
    const size_t take = std::min(length, aheadEnd_ - aheadAt_);
    std::memcpy(into, ahead_ + aheadAt_, take);
    aheadAt_ += take;
    into += take;
    length -= take;
  }
}

void StreamConnection::writeExactly(const uint8_t* bytes, size_t length) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  while (length > 0) {
    ssize_t n = writeSome(bytes, length);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && peerGone(errno)) lost();
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      lose("cannot write to " + name_ + ": " + sockets::errorText(errno));
    }
    int events = sockets::waitUntil(fd_, POLLOUT, deadline);
    if (events == 0) timeOut("sending to " + name_);
    if (events < 0) lose("cannot wait for " + name_ + ": " + sockets::errorText(errno));
    // Without POLLOUT the write could fail with EAGAIN again, and the loop would spin past the
    // deadline, as waitUntil() returns at once on a hang-up.
    if ((events & POLLOUT) == 0 && (events & (POLLHUP | POLLERR)) != 0) lost();
  }
}

void StreamConnection::beginReply() {
  // Bytes read ahead are the start of this reply; once readExactly() has taken them, a stop would
  // lose them and break the framing.
  const bool mayStop = aheadAt_ == aheadEnd_ && vireo::stoppable();
  const uint32_t owed = owed_;
  // Lowered before the read, so that owed_ counts only the replies behind this one: after three
  // requests the first reply is read with 2 owed.
  if (owed_ > 0) --owed_;
  try {
    readExactly(head_, 4, mayStop);
  } catch (const vireo::CallStopped&) {
    owed_ = owed;  // nothing of the reply was taken
    throw;
  }
  uint32_t size = styx::wirebytes::get32(head_);
  if (size < styx::HEADERSIZE || size > msize_) {
    if (!answered_) notStyx(size);
    stepLost("reply of " + std::to_string(size) + " bytes from " + name_ + " is outside 7.." +
         std::to_string(msize_));
  }
  answered_ = true;
  inReply_ = true;
  headLeft_ = 4;
  bodyLeft_ = size - 4;
}

// Text read as a size falls far out of range: "SSH-" gives 0x2D485353. The text is copied before
// stepLost(), because the default outOfStep() empties ahead_.
void StreamConnection::notStyx(uint32_t size) {
  // What was read ahead is shown up to its first line end: a banner
  // (SSH, SMTP) or an HTTP status line names the server.
  std::string text(reinterpret_cast<const char*>(head_), 4);
  text.append(reinterpret_cast<const char*>(ahead_ + aheadAt_), aheadEnd_ - aheadAt_);
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  const bool printable = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  if (!printable) {
    stepLost("reply of " + std::to_string(size) + " bytes from " + name_ + " is outside 7.." +
             std::to_string(msize_) + ": it may not be a 9P2000 server");
  }
  // Shortened before the escapes go in, so the cut cannot split a backslash from its character.
  if (text.size() > 60) text = text.substr(0, 60) + "...";
  std::string quoted;
  for (char c : text) {
    if (c == '\'' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  stepLost(name_ + " is not a 9P2000 server: it sent '" + quoted + "'");
}

void StreamConnection::skipRest() {
  uint8_t scratch[4096];
  while (bodyLeft_ > 0) {
    uint32_t n = bodyLeft_ < sizeof scratch ? bodyLeft_ : uint32_t(sizeof scratch);
    readExactly(scratch, n);
    bodyLeft_ -= n;
  }
  headLeft_ = 0;
}

// Asked for 7 bytes of a new reply, it copies 4 from head_ and reads 3 of the body. Once the reply
// is used up it sets count to 0 until endReply() is called, and does not run into the next reply.
void StreamConnection::receiveInto(uint8_t* into, uint32_t& count) {
  if (fd_ < 0) throw vireo::NotConnectedError();
  if (!inReply_) beginReply();
  const uint32_t fromHead = count < headLeft_ ? count : headLeft_;
  std::memcpy(into, head_ + (4 - headLeft_), fromHead);
  headLeft_ -= fromHead;
  uint32_t fromBody = count - fromHead;
  if (fromBody > bodyLeft_) fromBody = bodyLeft_;
  if (fromBody > 0) {
    readExactly(into + fromHead, fromBody);
    bodyLeft_ -= fromBody;
  }
  count = fromHead + fromBody;
}

void StreamConnection::receive(std::string& into, uint32_t& count) {
  if (fd_ < 0) throw vireo::NotConnectedError();
  if (!inReply_) beginReply();
  uint32_t wanted = count;
  uint32_t fromHead = wanted < headLeft_ ? wanted : headLeft_;
  into.append(reinterpret_cast<const char*>(head_ + (4 - headLeft_)), fromHead);
  headLeft_ -= fromHead;
  uint32_t fromBody = wanted - fromHead;
  if (fromBody > bodyLeft_) fromBody = bodyLeft_;
  if (fromBody > 0) {
    size_t start = into.size();
    into.resize(start + fromBody);
    try {
      readExactly(reinterpret_cast<uint8_t*>(&into[start]), fromBody);
    } catch (...) {
      into.resize(start);
      throw;
    }
    bodyLeft_ -= fromBody;
  }
  count = fromHead + fromBody;
}

void StreamConnection::transmit(std::string& bytes, uint32_t& count) {
  if (fd_ < 0) throw vireo::NotConnectedError();
  if (count > bytes.size()) count = static_cast<uint32_t>(bytes.size());
  // What is left of the last reply is skipped first, so the next receive starts at a size field.
  if (inReply_) endReply();
  const uint8_t* start = reinterpret_cast<const uint8_t*>(bytes.data());
  writeExactly(start, count);
  countRequests(start, count);
}

// Walks the size prefixes: 42 bytes holding messages of 19 and 23 add 2. A size below 4 cannot
// cover its own field, and 0 would loop forever; one beyond the remaining bytes is an incomplete
// message. Both end the count.
void StreamConnection::countRequests(const uint8_t* bytes, size_t length) {
  for (size_t at = 0; length - at >= 4;) {
    const uint32_t size = styx::wirebytes::get32(bytes + at);
    if (size < 4 || size > length - at) break;
    ++owed_;
    at += size;
  }
}

void StreamConnection::endReply() {
  if (fd_ < 0 || !inReply_) return;
  skipRest();
  inReply_ = false;
}
