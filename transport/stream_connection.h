// StreamConnection: the part of a Connection over a byte-stream descriptor
// (a socket, a serial line) that does not depend on what the descriptor
// is: replies are read by their size prefix, and every wait for the peer
// ends at a time-out. Each transport opens its descriptor, says how to read
// and write it, and what a time-out leaves behind.
#pragma once

#include <sys/types.h>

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
  // A byte stream: requests sent back to back go in one write.
  bool takesBatches() const override { return true; }
  int readableDescriptor() const override { return fd_; }
  // Skips what is left of the current reply.
  void endReply() override;
  uint32_t maxMessage() const override { return msize_; }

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

  void readExactly(uint8_t* into, size_t length);
  void writeExactly(const uint8_t* bytes, size_t length);
  // Forgets the reply being received, as when the stream is resynchronised.
  void forgetReply();
  [[noreturn]] void lose(const std::string& why);
  [[noreturn]] void lost();
  void closeDescriptor();

  int fd_ = -1;
  uint32_t msize_ = 0xFFFF;

 private:
  void beginReply();
  void skipRest();
  [[noreturn]] void timeOut(const std::string& waitingFor);
  [[noreturn]] void stepLost(const std::string& why);

  std::string name_;
  int timeoutMs_;
  // Framing of the reply being received: its size field is read ahead to
  // check it, and is handed out before the rest.
  bool inReply_ = false;
  uint8_t head_[4] = {};
  uint32_t headLeft_ = 0;   // bytes of head_ not yet handed out
  uint32_t bodyLeft_ = 0;   // bytes after the size field not yet read
};
