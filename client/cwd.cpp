// The working directory (fid 2) and the path tests.
#include "client/vireo.h"

namespace vireo {

const std::string& Client::cwd() const {
  if (!connected_) throw NotConnectedError();
  return cwd_.path_;
}

void Client::setcwd(const std::string& path) {
  if (path.empty()) return;
  // fid 2 moves only once the target is known to be a directory, so fid 2
  // and the recorded path never disagree.
  Fid target(this, path);
  if (!target.isDirectory()) throw Error("not a directory", -1);
  // A 9P2000 server refuses a walk onto a fid in use, so fid 2 is released
  // before it is cloned from the target. A server that no longer knows
  // fid 2 (a way back that failed) refuses the release; the clone mends it.
  clunkQuietly(cwdFid());
  try {
    clone(target.fid_, cwdFid());
  } catch (const Error&) {
    // Put fid 2 back where the recorded path says, so relative paths keep
    // working, without hiding the error on its way to the caller.
    const Error pending = lastError();
    try {
      const std::string previous = cwd_.path_;
      cwd_.walk(previous);
    } catch (...) {
    }
    lastError() = pending;
    throw;
  }
  cwd_.path_ = target.path_;
}

bool Client::isDirectory(const std::string& path) {
  try {
    Fid handle(this, path);
    return handle.isDirectory();
  } catch (...) {
    return false;
  }
}

bool Client::exists(const std::string& path) {
  try {
    Fid handle(this, path);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vireo
