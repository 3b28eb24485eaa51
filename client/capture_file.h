// A pcapng file of one 9P conversation that protocol analysers decode with
// no setup: each message is a TCP segment between a client and port 564,
// the port their 9P dissectors claim. Every packet is one write(2) to the
// file, so a crash of this process loses nothing already written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vireo {

class CaptureFile {
 public:
  // Throws Error naming path when it cannot be created.
  explicit CaptureFile(const std::string& path);
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // One whole message, from the client when outgoing; unixNs is the wall
  // clock time in nanoseconds. False once the file could not be written.
  bool write(bool outgoing, const uint8_t* bytes, size_t length, uint64_t unixNs);

 private:
  bool segment(bool outgoing, const uint8_t* bytes, size_t length, uint64_t unixNs);
  int fd_ = -1;
  uint32_t clientSeq_ = 1;
  uint32_t serverSeq_ = 1;
  std::string packet_;  // kept to reuse its room
};

}  // namespace vireo
