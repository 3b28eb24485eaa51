// Path operations with their requests sent back to back: each sends its
// whole sequence (walk, open or stat, reads or writes, clunk) before
// collecting the replies, and bulk data moves with a window of messages in
// flight. The first failure is the one reported; every fid a sequence made
// is clunked whatever happens. Where the server may have handled the
// requests out of order, a sequence that failed after its walk is done
// again one request at a time.
#pragma once

#include <cstdint>
#include <string>

#include "client/vireo.h"

namespace vireo {

// The most bytes of entries a listing may hold.
constexpr size_t LISTINGLIMIT = 16u << 20;
struct ListingTooLongError : Error {
  ListingTooLongError() : Error("directory listing longer than 16 MiB", -1) {}
};

// Reads an open directory from offset 0 until a read returns nothing,
// one message at a time, appending its entries.
void readListing(Client& client, Fid& handle, std::string& entries);

struct PipelinedOps {
  // Appends up to maximum bytes of the file at path; returns how many.
  static uint64_t readAll(Client& client, const std::string& path, std::string& into,
                          uint64_t maximum);
  static Dirent stat(Client& client, const std::string& path);
  // Opens with OWRITE|OTRUNC and writes from the start; stops at the first
  // write that takes less than offered. Returns the bytes taken.
  static uint64_t writeAll(Client& client, const std::string& path, const uint8_t* bytes,
                           uint64_t length);
  // The raw entries of the directory at path, or of the working directory
  // when path is empty; walked becomes its normalised path.
  static void list(Client& client, const std::string& path, std::string& entries,
                   std::string& walked);

  // A clunk whose failure neither escapes nor replaces the last error.
  static void clunkQuietly(Client& client, uint32_t fid) { client.clunkQuietly(fid); }
};

}  // namespace vireo
