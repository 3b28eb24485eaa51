// SerialConnection: a Connection over a serial line (a UART behind a tty, a
// USB CDC-ACM port, a pseudo-terminal) in raw mode at a given baud rate.
// The device frames Styx as its stream carrier does: requests and replies
// back to back by their size fields, and no other bytes. The line is held
// by one connection at a time (an advisory lock), is left to go quiet
// before the session begins, and after a time-out or a reply that makes no
// sense is left to go quiet again before the next request, so that a late
// reply or garbage cannot be taken for the next answer.
#pragma once

#include <cstdint>
#include <string>

#include "transport/stream_connection.h"

class SerialConnection : public StreamConnection {
 public:
  static constexpr uint32_t DEFAULT_BAUD = 115200;
  static constexpr int DEFAULT_TIMEOUT_MS = 10000;
  static constexpr uint32_t REQUESTED_MSIZE = 65535;
  // Silence that marks the line as settled: longer than the pause after
  // which a device's carrier drops a frame a former host broke off.
  static constexpr int QUIET_MS = 250;

  // Opens and configures the line, lets it settle and negotiates the
  // version and message size, each wait bounded by timeoutMs. Throws
  // vireo::Error naming the path and the reason when it cannot.
  explicit SerialConnection(const std::string& path, uint32_t baud = DEFAULT_BAUD,
                            int timeoutMs = DEFAULT_TIMEOUT_MS);

  // Lets the line settle first when it is out of step.
  void transmit(std::string& bytes, uint32_t& count) override;
  void distrust() override { outOfStep(); }
  // The device's orlop answers each request as it comes.
  vireo::ConnectionTraits traits() const override {
    vireo::ConnectionTraits t = StreamConnection::traits();
    t.answersInOrder = true;
    return t;
  }

  uint32_t baud() const { return baud_; }

 protected:
  ssize_t readSome(uint8_t* into, size_t length) override;
  ssize_t writeSome(const uint8_t* bytes, size_t length) override;
  void outOfStep() override;

 private:
  void openLine(const std::string& path);
  void settle();

  uint32_t baud_;
  bool stale_ = true;  // settle before the next request
};
