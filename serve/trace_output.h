// Lines written to a descriptor (standard output) without ever waiting for
// it: a line that cannot go at once is dropped. For the trace line of
// served devices, which must never hold up the server's event loop.
#pragma once

#include <cstddef>

class TraceOutput {
 public:
  // A pipe or terminal is opened anew with O_NONBLOCK, so the flag is not
  // forced on the others that share fd; a socket is sent to without
  // waiting; anything else (a file) is written as it is.
  explicit TraceOutput(int fd);
  ~TraceOutput();
  TraceOutput(const TraceOutput&) = delete;
  TraceOutput& operator=(const TraceOutput&) = delete;

  // Never blocks and never raises SIGPIPE. False when the line was dropped.
  bool write(const char* line, size_t length);

  // A TraceSink over a TraceOutput given as context.
  static void sink(void* context, const char* line, size_t length);

 private:
  int fd_ = -1;
  bool owned_ = false;
  bool socket_ = false;
};
