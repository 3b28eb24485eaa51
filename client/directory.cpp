#include "client/vireo.h"

namespace vireo {
namespace {

// A server that lists without end must not take the caller's memory with it.
constexpr size_t LISTINGLIMIT = 16u << 20;

}  // namespace

Directory::Directory(Client* client) : client_(client), path_(client->cwd()) { load(); }

Directory::Directory(Client* client, const std::string& path) : client_(client) {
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
    Fid handle(client_, path_, OpenMode::read());
    const uint16_t piece = static_cast<uint16_t>(client_->maxRead());
    uint64_t offset = 0;
    while (true) {
      if (offset != 0) checkInterrupt();
      uint16_t count = piece;
      handle.read(buffer, count, offset);
      if (count == 0) break;
      if (buffer.size() > LISTINGLIMIT) throw Error("directory listing longer than 16 MiB", -1);
      offset += count;
    }
  }
  size_t at = 0;
  while (at < buffer.size()) {
    Dirent entry;
    at += entry.parseAt(buffer, at);
    entries_.push_back(entry);
  }
}

}  // namespace vireo
