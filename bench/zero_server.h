// A server for bulk figures: orlop with two files that do no work of their
// own, "zero" (reads of zero bytes up to a length) and "sink" (takes every
// write), answering one connection at a time, in order, on a thread.
#pragma once

#include <cstddef>
#include <string>
#include <thread>

class ZeroServer {
 public:
  // Listens on address ("127.0.0.1:0" or a Unix socket path).
  ZeroServer(const std::string& address, size_t length);
  ~ZeroServer();
  ZeroServer(const ZeroServer&) = delete;
  ZeroServer& operator=(const ZeroServer&) = delete;
  const std::string& address() const { return address_; }

 private:
  void serve();
  int listening_ = -1;
  std::string address_;
  std::string path_;
  std::thread thread_;
};
