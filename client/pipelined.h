// Path operations with their requests sent back to back: each sends its
// whole sequence (walk, open or stat, reads or writes, clunk) before
// collecting the replies, and bulk data moves with a window of messages in
// flight. The first failure is the one reported; every fid a sequence made
// is clunked whatever happens. Where the server may have handled the
// requests out of order, a sequence that failed after its walk is done
// again one request at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "client/vireo.h"

namespace vireo {

// The most bytes of entries a listing may hold.
constexpr size_t LISTINGLIMIT = 16u << 20;
struct ListingTooLongError : Error {
  ListingTooLongError() : Error("directory listing longer than 16 MiB", -1) {}
};

// Entries decoded as each read's bytes come, so that a long listing is never
// held twice, raw and decoded. An entry that does not decode is reported by
// finish(), once the directory is read and let go, as when the whole
// listing was decoded at the end.
class ListingReader {
 public:
  explicit ListingReader(std::vector<Dirent>& entries) : entries_(entries) {}
  void add(const char* bytes, size_t count);
  void finish();
  void clear();

 private:
  std::vector<Dirent>& entries_;
  std::string pending_;  // bytes of an entry split between reads
  size_t total_ = 0;
  std::exception_ptr failure_;
};

// Reads an open directory from offset 0 until a read returns nothing,
// one message at a time, adding its entries.
void readListing(Client& client, Fid& handle, ListingReader& entries);

// Memory a read fills: replies are received straight into it, so it is
// asked to grow only while no read is in flight.
class ReadBuffer {
 public:
  virtual ~ReadBuffer() = default;
  // Room for at least size bytes, the ones before kept; returns the start,
  // which may have moved. Throws (std::bad_alloc or Error) when it cannot.
  virtual uint8_t* reserve(size_t size) = 0;
  virtual size_t capacity() const = 0;
  // Readies the bytes up to end (within capacity) to be written, without
  // moving them; asked before each read that fills them is sent.
  virtual void prepare(size_t end) { (void)end; }
};

// The end of a std::string as a read buffer. Up to one message's worth is
// held apart first (zeroing a string's room for a short file would cost
// more than its bytes), so a small file costs one copy of what came and a
// long one none; finish() leaves the string holding what was read. A long
// file's room is reserved untouched and zeroed a step ahead of the reads,
// so the string's memory is still in cache when the data lands on it.
class StringBuffer : public ReadBuffer {
 public:
  explicit StringBuffer(std::string& bytes) : bytes_(bytes), base_(bytes.size()) {}
  uint8_t* reserve(size_t size) override;
  size_t capacity() const override { return capacity_; }
  void prepare(size_t end) override;
  void finish(size_t length);

 private:
  std::string& bytes_;
  size_t base_;
  uint8_t* small_ = nullptr;  // the thread's scratch room, while in use
  size_t capacity_ = 0;
  size_t ready_ = 0;          // bytes after base_ inside the string's size
};

struct PipelinedOps {
  // Appends up to maximum bytes of the file at path; returns how many.
  static uint64_t readAll(Client& client, const std::string& path, std::string& into,
                          uint64_t maximum);
  // The same into a buffer that holds base bytes already; on any
  // connection, with the requests of the walk and open sent back to back
  // only where it pipelines.
  static uint64_t readAll(Client& client, const std::string& path, ReadBuffer& into, size_t base,
                          uint64_t maximum);
  // Reads an open fid from offset until a read returns nothing or maximum
  // bytes have come, with a window of Treads in flight; the data goes to
  // into from base on. Returns the bytes read.
  static uint64_t readOpen(Client& client, uint32_t fid, ReadBuffer& into, size_t base,
                           uint64_t offset, uint64_t maximum);
  static Dirent stat(Client& client, const std::string& path);
  // Opens with OWRITE|OTRUNC and writes from the start; stops at the first
  // write that takes less than offered. Returns the bytes taken.
  static uint64_t writeAll(Client& client, const std::string& path, const uint8_t* bytes,
                           uint64_t length);
  // The raw entries of the working directory; walked becomes its path.
  static void listHere(Client& client, ListingReader& entries, std::string& walked);
  // The raw entries of the directory at path; "not a directory" for
  // another file. walked becomes its normalised path.
  static void listPath(Client& client, const std::string& path, ListingReader& entries,
                       std::string& walked);
  // Pipelined: the directory at path, or the working directory when path
  // is empty.
  static void list(Client& client, const std::string& path, ListingReader& entries,
                   std::string& walked);

  // A clunk whose failure neither escapes nor replaces the last error.
  static void clunkQuietly(Client& client, uint32_t fid) { client.clunkQuietly(fid); }
};

}  // namespace vireo
