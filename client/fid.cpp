// Handles: each owns one fid from its walk to its clunk.
#include "client/vireo.h"

namespace vireo {

// Sends nothing and does not set owned_: the client's OwnFids gives these numbers back.
Fid::Fid(Client* client, const std::string& path, AdoptFid fid)
    : client_(client), path_(path), fid_(fid.number) {}

Fid::Fid(Client* client, const std::string& path)
    : client_(client), path_(path.empty() ? client->cwd() : path), fid_(client->nextFid()),
      owned_(true) {
  try {
    const std::string target = path_;
    walk(target);
  } catch (...) {
    // No destructor runs after a throw here, so the number would otherwise stay taken.
    giveBack();
    throw;
  }
}

Fid::Fid(Client* client, const std::string& path, OpenMode mode)
    : client_(client), path_(path), fid_(client->nextFid()), owned_(true) {
  // Stays false when the walk fails or the path is empty, as the server then has no such fid to
  // clunk.
  bool walked = false;
  try {
    walk(path);
    walked = !path.empty();
    open(mode);
  } catch (...) {
    // A walked fid whose open failed is no use to anyone.
    if (walked) client_->clunkQuietly(fid_);
    giveBack();
    throw;
  }
}

// A walk of no names makes the copy; 9P2000 does not allow one from an open fid, so other must not
// be open.
Fid::Fid(const Fid& other)
    : client_(other.client_), path_(other.path_), fid_(other.client_->nextFid()), owned_(true) {
  try {
    client_->clone(other.fid_, fid_);
  } catch (...) {
    giveBack();
    throw;
  }
}

Fid& Fid::operator=(const Fid& other) {
  if (this == &other) return *this;
  // 9P2000 refuses a walk onto a fid in use, so the old one goes first.
  client_->clunkQuietly(fid_);
  // The number is kept, but the fid cloned onto it has not been opened.
  open_ = false;
  client_->clone(other.fid_, fid_);
  path_ = other.path_;
  return *this;
}

Fid::~Fid() {
  // The clunk goes before the number is released, or another handle could take a number the server
  // still has in use. It swallows errors, so the destructor does not throw.
  client_->clunkQuietly(fid_);
  giveBack();
}

void Fid::giveBack() {
  if (owned_) client_->releaseFid(fid_);
  // Cleared so that a second call releases nothing.
  owned_ = false;
}

void Fid::walk(const std::string& path) {
  if (path.empty()) return;
  if (path.find('\0') != std::string::npos) throw Error("bad path", -1);
  const bool absolute = path[0] == '/';
  std::vector<std::string> names;
  splitPath(path, names);
  // With "/a" as working directory, "b" is recorded as "/a/b", though only the relative names are
  // sent, starting from the working directory's fid.
  std::string walked = absolute ? path : client_->cwd() + "/" + path;
  normalisePath(walked);
  walkFrom(absolute ? client_->rootFid() : client_->cwdFid(), names);
  // Set only after the walk succeeded, so a failure leaves the old path.
  path_ = walked;
}

void Fid::walkFrom(uint32_t start, const std::vector<std::string>& names) {
  constexpr size_t step = styx::MAXWELEM;
  if (names.size() <= step) {
    client_->walk(start, fid_, names);
    return;
  }
  // Creates fid_; the later walks move it in place. At 16 names a message, 40 names go as 16, 16
  // and 8. If this first walk fails there is no fid to drop, so it stands outside the try.
  client_->walk(start, fid_, std::vector<std::string>(names.begin(), names.begin() + step));
  try {
    for (size_t at = step; at < names.size(); at += step) {
      const size_t end = std::min(names.size(), at + step);
      client_->walk(fid_, fid_, std::vector<std::string>(names.begin() + at, names.begin() + end));
    }
  } catch (...) {
    // The fid stands somewhere along the path: drop it.
    client_->clunkQuietly(fid_);
    throw;
  }
}

void Fid::open(OpenMode mode) {
  client_->open(fid_, mode.styx());
  open_ = true;
}

void Fid::read(std::string& into, uint16_t& count, uint64_t offset) {
  client_->read(fid_, into, count, offset);
}

void Fid::write(const std::string& bytes, uint16_t& count, uint64_t offset) {
  client_->write(fid_, bytes, count, offset);
}

Dirent Fid::stat() { return client_->stat(fid_); }

bool Fid::isDirectory() { return stat().isDirectory(); }

}  // namespace vireo
