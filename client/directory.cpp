#include "client/pipelined.h"
#include "client/vireo.h"

namespace vireo {
Directory::Directory(Client* client) : path_(client->cwd()) {
  std::string buffer;
  PipelinedOps::listHere(*client, buffer, path_);
  parse(buffer);
}

Directory::Directory(Client* client, const std::string& path) {
  std::string buffer;
  PipelinedOps::listPath(*client, path, buffer, path_);
  parse(buffer);
}

void readListing(Client& client, Fid& handle, std::string& entries) {
  const uint16_t piece = static_cast<uint16_t>(client.maxRead());
  uint64_t offset = 0;
  while (true) {
    if (offset != 0) checkInterrupt();
    uint16_t count = piece;
    handle.read(entries, count, offset);
    if (count == 0) break;
    // A server that lists without end must not take the caller's memory with it.
    if (entries.size() > LISTINGLIMIT) throw ListingTooLongError();
    offset += count;
  }
}

void Directory::parse(const std::string& buffer) {
  size_t at = 0;
  while (at < buffer.size()) {
    Dirent entry;
    at += entry.parseAt(buffer, at);
    entries_.push_back(entry);
  }
}

}  // namespace vireo
