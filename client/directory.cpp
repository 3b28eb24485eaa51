#include "client/pipelined.h"
#include "client/vireo.h"

namespace vireo {
Directory::Directory(Client* client) : client_(client), path_(client->cwd()) {
  if (client->connection()->pipelines()) {
    std::string buffer;
    PipelinedOps::list(*client, "", buffer, path_);
    parse(buffer);
    return;
  }
  load();
}

Directory::Directory(Client* client, const std::string& path) : client_(client) {
  if (client->connection()->pipelines()) {
    std::string buffer;
    PipelinedOps::list(*client, path.empty() ? client->cwd() : path, buffer, path_);
    parse(buffer);
    return;
  }
  {
    Fid handle(client, path);
    if (!handle.isDirectory()) throw NotADirectoryError();
    path_ = handle.path();
  }
  load();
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

void Directory::load() {
  std::string buffer;
  {
    Fid handle(client_, path_, OpenMode::read());
    readListing(*client_, handle, buffer);
  }
  parse(buffer);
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
