#include <limits>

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

void Directory::load() {
  std::string buffer;
  {
    Fid handle(client_, path_, true, false);
    const uint16_t piece = static_cast<uint16_t>(client_->maxRead());
    uint32_t offset = 0;
    while (true) {
      uint16_t count = piece;
      handle.read(buffer, count, offset);
      if (count == 0) break;
      // A listing that would run past the last offset never ends.
      if (count > std::numeric_limits<uint32_t>::max() - offset) throw Error("bad message", -1);
      offset += count;
    }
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
