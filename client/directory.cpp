#include "client/pipelined.h"
#include "client/vireo.h"

namespace vireo {
Directory::Directory(Client* client) : path_(client->cwd()) {
  ListingReader reader(entries_);
  PipelinedOps::listHere(*client, reader, path_);
  reader.finish();
}

Directory::Directory(Client* client, const std::string& path) {
  ListingReader reader(entries_);
  PipelinedOps::listPath(*client, path, reader, path_);
  reader.finish();
}

void readListing(Client& client, Fid& handle, ListingReader& entries) {
  const uint16_t piece = static_cast<uint16_t>(client.maxRead());
  std::string bytes;
  uint64_t offset = 0;
  while (true) {
    if (offset != 0) checkInterrupt();
    uint16_t count = piece;
    bytes.clear();
    handle.read(bytes, count, offset);
    if (count == 0) break;
    entries.add(bytes.data(), bytes.size());
    offset += count;
  }
}

void ListingReader::add(const char* bytes, size_t count) {
  total_ += count;
  // A server that lists without end must not take the caller's memory with it.
  if (total_ > LISTINGLIMIT) throw ListingTooLongError();
  if (failure_) return;
  pending_.append(bytes, count);
  size_t at = 0;
  try {
    // Whole entries only: the rest waits for the next read's bytes.
    while (pending_.size() - at >= 2) {
      const size_t size =
          static_cast<uint8_t>(pending_[at]) | static_cast<uint8_t>(pending_[at + 1]) << 8;
      if (pending_.size() - at < size + 2) break;
      entries_.emplace_back();
      at += entries_.back().parseAt(pending_, at);
    }
  } catch (const Error&) {
    entries_.pop_back();
    failure_ = std::current_exception();
  }
  pending_.erase(0, at);
}

void ListingReader::finish() {
  if (failure_) std::rethrow_exception(failure_);
  if (pending_.empty()) return;
  // What the last read left undecoded fails as the entry it starts would.
  Dirent rest;
  rest.parseAt(pending_, 0);
  throw Error("bad message", -1);
}

void ListingReader::clear() {
  entries_.clear();
  pending_.clear();
  total_ = 0;
  failure_ = nullptr;
}

}  // namespace vireo
