// Open files: opening, reading and writing, releasing.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/pipeline.h"
#include "mount/ops.h"
#include "mount/requests.h"
#include "mount/serving.h"
#include "wire/styx.h"

namespace wicket_mount {
namespace {

// Walks to path and opens it in one exchange where the server answers in
// order, else one request after the other.
std::unique_ptr<Open> openPath(vireo::Client& client, const std::string& path,
                               vireo::OpenMode mode) {
  std::unique_ptr<Open> open(new Open);
  std::vector<std::string> names;
  vireo::splitPath(path, names);
  if (!client.connection()->pipelines() || names.empty() || names.size() > styx::MAXWELEM) {
    open->fid.reset(new vireo::Fid(&client, path, mode));
    return open;
  }
  const uint32_t number = client.nextFid();
  bool walked = false;
  try {
    vireo::Pipeline pipeline(*client.connection());
    styx::StyxMessage walk;
    walk.type = styx::Twalk;
    walk.fid = client.rootFid();
    walk.newfid = number;
    walk.nwname = static_cast<uint16_t>(names.size());
    for (size_t i = 0; i < names.size(); ++i) walk.wname[i] = names[i].c_str();
    styx::StyxMessage opening;
    opening.type = styx::Topen;
    opening.fid = number;
    opening.mode = mode.styx();
    const size_t w = pipeline.add(walk);
    const size_t o = pipeline.add(opening);
    pipeline.send();
    // A walk that stops short makes no fid, and the open then fails.
    walked = pipeline.result(w).nwqid == names.size();
    if (!walked) throw vireo::Error("path not found", -1);
    pipeline.result(o);
  } catch (...) {
    if (walked) {
      try {
        client.clunk(number);
      } catch (const vireo::Error&) {
      }
    }
    client.releaseFid(number);
    throw;
  }
  open->client = &client;
  open->drawn = number;
  open->fid.reset(new vireo::Fid(&client, path, vireo::AdoptFid{number}));
  return open;
}

vireo::OpenMode modeOf(int flags) {
  const int access = flags & O_ACCMODE;
  vireo::OpenMode mode = vireo::OpenMode::of(access != O_WRONLY, access != O_RDONLY);
  return (flags & O_TRUNC) != 0 && access != O_RDONLY ? mode.truncating() : mode;
}

}  // namespace

namespace ops {

int open(const char* path, fuse_file_info* fi) {
  return serve([&](Mount::State&, vireo::Client& client) {
    std::unique_ptr<Open> open = openPath(client, path, modeOf(fi->flags));
    if (!holdOpen(current(), open.get())) return -ENOMEM;
    fi->fh = reinterpret_cast<uint64_t>(open.release());
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
  });
}

int create(const char* path, mode_t mode, fuse_file_info* fi) {
  return serve([&](Mount::State&, vireo::Client& client) {
    std::unique_ptr<Open> open(new Open);
    open->fid.reset(new vireo::Fid(&client, parentOf(path)));
    // A new file has nothing to truncate, and servers may refuse the bit.
    wicket_mount::create(client, open->fid->fid(), nameOf(path), mode & 0777,
                         modeOf(fi->flags & ~O_TRUNC).styx());
    if (!holdOpen(current(), open.get())) return -ENOMEM;
    fi->fh = reinterpret_cast<uint64_t>(open.release());
    fi->direct_io = 1;
    return 0;
  });
}

int release(const char*, fuse_file_info* fi) {
  // The clunk goes under the lock; its failure is no one's to hear.
  Open* open = reinterpret_cast<Open*>(fi->fh);
  fi->fh = 0;
  releaseOpen(current(), open);
  serve([&](Mount::State&, vireo::Client&) {
    delete open;
    open = nullptr;
    return 0;
  });
  delete open;  // only when the lock could not be had
  return 0;
}

// Reads and writes go through the link, so that those of several processes
// share round trips. Each piece is one message; a short one ends the call.
int read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  Mount::State& s = current();
  const Serving mark;
  const uint32_t fid = openOf(fi).fid->fid();
  size_t got = 0;
  while (got < size) {
    if (got != 0 && fuse_interrupted() != 0) break;
    Link::Request r;
    r.message.type = styx::Tread;
    r.message.fid = fid;
    r.message.offset = static_cast<uint64_t>(offset) + got;
    r.message.count = static_cast<uint32_t>(std::min<size_t>(size - got, s.maxRead));
    r.target = reinterpret_cast<uint8_t*>(buf + got);
    s.link->run(r, [] { return fuse_interrupted() != 0; });
    // A failure after some bytes is the next read's to hear of.
    if (r.failed) return got != 0 ? static_cast<int>(got) : failure(s, r);
    got += r.count;
    // A short read is all the device has for now: a stream must not
    // wait for the rest of the buffer.
    if (r.count < r.message.count) break;
  }
  return static_cast<int>(got);
}

int write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  Mount::State& s = current();
  const Serving mark;
  const uint32_t fid = openOf(fi).fid->fid();
  size_t taken = 0;
  while (taken < size) {
    if (taken != 0 && fuse_interrupted() != 0) break;
    Link::Request r;
    r.message.type = styx::Twrite;
    r.message.fid = fid;
    r.message.offset = static_cast<uint64_t>(offset) + taken;
    r.message.count = static_cast<uint32_t>(std::min<size_t>(size - taken, s.maxWrite));
    r.message.data = reinterpret_cast<const uint8_t*>(buf + taken);
    s.link->run(r, [] { return fuse_interrupted() != 0; });
    if (r.failed) return taken != 0 ? static_cast<int>(taken) : failure(s, r);
    taken += r.count;
    if (r.count < r.message.count) break;
  }
  // A write of which nothing was taken would be offered again for ever.
  return taken == 0 && size != 0 ? -ENOSPC : static_cast<int>(taken);
}

}  // namespace ops
}  // namespace wicket_mount
