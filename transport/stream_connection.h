// StreamConnection: the part of a Connection over a byte-stream descriptor
// (a socket, a serial line) that does not depend on what the descriptor
// is: replies are read by their size prefix, and every wait for the peer
// ends at a time-out. Each transport opens its descriptor, says how to read
// and write it, and what a time-out leaves behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "client/connection.h"

class StreamConnection : public vireo::Connection {
 public:
  ~StreamConnection() override;
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  const std::string& name() const override { return name_; }
  // False once the peer went away, or an I/O failed in a way that leaves
  // the stream unusable.
  bool isConnected() const override { return fd_ >= 0; }
  // Delivers exactly count bytes of the current reply (fewer only where
  // the reply ends). Throws vireo::NotConnectedError when the peer has
  // gone, vireo::Error on a time-out or a reply whose size is out of range.
  void receive(std::string& into, uint32_t& count) override;
  void receiveInto(uint8_t* into, uint32_t& count) override;
  void transmit(std::string& bytes, uint32_t& count) override;
  // A byte stream: requests sent back to back go in one write, and path
  // operations send theirs so; a server found to answer out of order has
  // the sequence done again one request at a time.
  vireo::ConnectionTraits traits() const override {
    vireo::ConnectionTraits t;
    t.maxMessage = msize_;
    t.takesBatches = true;
    t.pipelinesByDefault = true;
    return t;
  }
  int readableDescriptor() const override { return fd_; }
  bool replyBytesKept() const override { return aheadEnd_ > aheadAt_; }
  // Skips what is left of the current reply.
  void endReply() override;

  int timeoutMs() const { return timeoutMs_; }

 protected:
  StreamConnection(std::string name, int timeoutMs);

  // One read or write on the descriptor, as read(2) and write(2) report it.
  virtual ssize_t readSome(uint8_t* into, size_t length) = 0;
  virtual ssize_t writeSome(const uint8_t* bytes, size_t length) = 0;
  // The stream no longer lines up with the requests: a wait ran out (a late
  // reply may still come) or a reply's size made no sense. Called before
  // the error is thrown. The default closes the descriptor; a transport that
  // can find the start of the next reply resynchronises instead.
  virtual void outOfStep() { closeDescriptor(); }
  // A read found the stream drained while more replies are owed than the
  // one being received: a peer that holds each small reply until the last
  // is acknowledged waits on us (sockets acknowledge at once).
  virtual void drainedWithRepliesOwed() {}

  // mayStop: nothing of the reply has come yet, so the wait may end for
  // the call's cancel, deadline or an interrupt (vireo::CallStopped).
  void readExactly(uint8_t* into, size_t length, bool mayStop = false);
  void writeExactly(const uint8_t* bytes, size_t length);
  // Forgets the reply being received and whatever was read ahead, as when
  // the stream is resynchronised.
  void forgetReply();
  [[noreturn]] void lose(const std::string& why);
  [[noreturn]] void lost();
  void closeDescriptor();

  int fd_ = -1;
  uint32_t msize_ = 0xFFFF;

 private:
  void beginReply();
  void skipRest();
  // Waits for more bytes, at most length, into into; returns how many came.
  size_t readSomeWaiting(uint8_t* into, size_t length,
                         std::chrono::steady_clock::time_point deadline, bool mayStop = false);
  void countRequests(const uint8_t* bytes, size_t length);
  [[noreturn]] void timeOut(const std::string& waitingFor);
  [[noreturn]] void stepLost(const std::string& why);
  // Says what the peer is when its first reply is no 9P: text it sent, or
  // nothing at all.
  [[noreturn]] void notStyx(uint32_t size);

  std::string name_;
  bool heardFrom_ = false;  // any byte has come from the peer
  bool answered_ = false;   // a reply with a sound size has begun
  int timeoutMs_;
  // Framing of the reply being received: its size field is read ahead to
  // check it, and is handed out before the rest.
  bool inReply_ = false;
  uint8_t head_[4] = {};
  uint32_t headLeft_ = 0;   // bytes of head_ not yet handed out
  uint32_t bodyLeft_ = 0;   // bytes after the size field not yet read
  // Small reads go through a little read-ahead, so that a reply's head
  // and the short replies behind it come in one read; a long read's bulk
  // goes straight to its destination.
  static constexpr size_t AHEAD = 512;
  uint8_t ahead_[AHEAD] = {};
  size_t aheadAt_ = 0;
  size_t aheadEnd_ = 0;
  // Requests sent whose replies have not begun.
  uint32_t owed_ = 0;
};
