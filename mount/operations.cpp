// The FUSE operations. Each holds the connection's lock while it talks to
// the device and turns a failure into the errno its text names, after the
// lock is given back (naming it may need the interpreter).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "client/pipeline.h"
#include "mount/requests.h"
#include "mount/state.h"
#include "wire/styx.h"

namespace wicket_mount {
namespace {

thread_local bool serving = false;

struct Serving {
  Serving() { serving = true; }
  ~Serving() { serving = false; }
};

// An open file: the fid it was opened on. A number the mount drew itself
// goes back once the fid is clunked.
struct Open {
  vireo::Client* client = nullptr;
  uint32_t drawn = 0;
  std::unique_ptr<vireo::Fid> fid;
  Open() = default;
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  ~Open() {
    fid.reset();
    if (drawn != 0) client->releaseFid(drawn);
  }
};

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

Open& openOf(const fuse_file_info* fi) { return *reinterpret_cast<Open*>(fi->fh); }

template <class Operation>
int serve(Operation&& operation) {
  Mount::State& s = current();
  const Serving mark;
  std::string message;
  bool lost = false;
  try {
    std::unique_lock<std::mutex> hold = s.hold();
    try {
      if (!s.client) return -EIO;
      return operation(s, *s.client);
    } catch (const vireo::Error& error) {
      message = error.message();
      lost = !s.connection->isConnected();
    }
  } catch (const vireo::Error& error) {  // the lock itself was refused
    message = error.message();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (const std::exception&) {
    return -EIO;  // nothing may unwind into libfuse's threads
  }
  if (lost) return -EIO;
  const int number = s.options.errnoOf ? s.options.errnoOf(message) : EIO;
  return -(number > 0 ? number : EIO);
}

uid_t userOf(const Mount::State& s, const std::string& name) {
  if (!s.options.ownersAsServed) return s.uid;
  struct passwd entry;
  struct passwd* found = nullptr;
  char area[1024];
  if (getpwnam_r(name.c_str(), &entry, area, sizeof area, &found) == 0 && found != nullptr) {
    return found->pw_uid;
  }
  return 65534;  // the kernel's overflow id, as for any unknown owner
}

gid_t groupOf(const Mount::State& s, const std::string& name) {
  if (!s.options.ownersAsServed) return s.gid;
  struct group entry;
  struct group* found = nullptr;
  char area[1024];
  if (getgrnam_r(name.c_str(), &entry, area, sizeof area, &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  return 65534;
}

void fill(const Mount::State& s, const vireo::Dirent& d, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  const bool directory = d.isDirectory();
  st->st_mode = (directory ? S_IFDIR : S_IFREG) | (d.mode() & 0777);
  st->st_nlink = directory ? 2 : 1;
  st->st_uid = userOf(s, d.uid());
  st->st_gid = groupOf(s, d.gid());
  st->st_size = static_cast<off_t>(std::min<uint64_t>(d.size(), INT64_MAX));
  st->st_blksize = 4096;
  st->st_blocks = static_cast<blkcnt_t>((d.size() + 511) / 512);
  st->st_atime = d.atime();
  st->st_mtime = d.mtime();
  st->st_ctime = d.mtime();
  st->st_ino = d.qid().path;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Applies changes to the open file, or to the one at path.
void change(vireo::Client& client, const char* path, const fuse_file_info* fi,
            const Changes& changes) {
  if (fi != nullptr && fi->fh != 0) {
    wstat(client, openOf(fi).fid->fid(), changes);
    return;
  }
  vireo::Fid fid(&client, path);
  wstat(client, fid.fid(), changes);
}

vireo::Dirent entryOf(vireo::Client& client, const char* path, const fuse_file_info* fi) {
  if (fi != nullptr && fi->fh != 0) return openOf(fi).fid->stat();
  return client.stat(std::string(path));
}

void* init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  Mount::State& s = current();
  // A device file's length says nothing of what a read gives, and its
  // contents change under the kernel: no page cache, and attributes only
  // briefly.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->attr_timeout = s.options.attrTimeout;
  cfg->entry_timeout = s.options.attrTimeout;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;  // devices have no hidden files to rename into
  cfg->use_ino = 0;
  // "> file" opens with OTRUNC rather than setting the length first,
  // which device files refuse.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  // A listing carries every entry's attributes: always hand them over with
  // it, so that ls -l asks nothing more of the device.
  if (conn->capable & FUSE_CAP_READDIRPLUS) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  }
  return &s;
}

int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return serve([&](Mount::State& s, vireo::Client& client) {
    fill(s, entryOf(client, path, fi), st);
    return 0;
  });
}

// An open directory: its entries as read when the listing began, so that
// the kernel's pieces of one listing agree and the device is asked once.
struct Listing {
  std::vector<vireo::Dirent> entries;
};

int opendir(const char*, fuse_file_info* fi) {
  fi->fh = reinterpret_cast<uint64_t>(new (std::nothrow) Listing);
  return fi->fh != 0 ? 0 : -ENOMEM;
}

int releasedir(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<Listing*>(fi->fh);
  fi->fh = 0;
  return 0;
}

// Offsets: 0 ".", 1 "..", then the entries; each filled entry names the
// offset of the next. With attributes, so that ls -l asks nothing more.
int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
            fuse_file_info* fi, fuse_readdir_flags flags) {
  Listing& listing = *reinterpret_cast<Listing*>(fi->fh);
  if (offset == 0) {  // a listing begins (again, after rewinddir)
    const int failed = serve([&](Mount::State&, vireo::Client& client) {
      vireo::Directory directory(&client, path);
      listing.entries = directory.entries();
      return 0;
    });
    if (failed != 0) return failed;
  }
  Mount::State& s = current();
  const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
  const auto none = static_cast<fuse_fill_dir_flags>(0);
  struct stat st;
  for (off_t at = std::max<off_t>(offset, 0);; ++at) {
    if (at < 2) {
      if (filler(buf, at == 0 ? "." : "..", nullptr, at + 1, none) != 0) break;
      continue;
    }
    const size_t index = static_cast<size_t>(at - 2);
    if (index >= listing.entries.size()) break;
    const vireo::Dirent& entry = listing.entries[index];
    fill(s, entry, &st);
    if (filler(buf, entry.name().c_str(), &st, at + 1, plus ? FUSE_FILL_DIR_PLUS : none) != 0)
      break;
  }
  return 0;
}

vireo::OpenMode modeOf(int flags) {
  const int access = flags & O_ACCMODE;
  vireo::OpenMode mode = vireo::OpenMode::of(access != O_WRONLY, access != O_RDONLY);
  return (flags & O_TRUNC) != 0 && access != O_RDONLY ? mode.truncating() : mode;
}

int open(const char* path, fuse_file_info* fi) {
  return serve([&](Mount::State&, vireo::Client& client) {
    std::unique_ptr<Open> open = openPath(client, path, modeOf(fi->flags));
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
    fi->fh = reinterpret_cast<uint64_t>(open.release());
    fi->direct_io = 1;
    return 0;
  });
}

int release(const char*, fuse_file_info* fi) {
  // The clunk goes under the lock; its failure is no one's to hear.
  Open* open = reinterpret_cast<Open*>(fi->fh);
  fi->fh = 0;
  serve([&](Mount::State&, vireo::Client&) {
    delete open;
    open = nullptr;
    return 0;
  });
  delete open;  // only when the lock could not be had
  return 0;
}

// The errno of a failed read or write, named without any lock held.
int failure(const Mount::State& s, const Link::Request& r) {
  if (r.lost) return -EIO;
  const int number = s.options.errnoOf ? s.options.errnoOf(r.error) : EIO;
  return -(number > 0 ? number : EIO);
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
    s.link->run(r);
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
    s.link->run(r);
    if (r.failed) return taken != 0 ? static_cast<int>(taken) : failure(s, r);
    taken += r.count;
    if (r.count < r.message.count) break;
  }
  // A write of which nothing was taken would be offered again for ever.
  return taken == 0 && size != 0 ? -ENOSPC : static_cast<int>(taken);
}

int truncate(const char* path, off_t length, fuse_file_info* fi) {
  if (length < 0) return -EINVAL;
  return serve([&](Mount::State&, vireo::Client& client) {
    Changes changes;
    changes.setLength = true;
    changes.length = static_cast<uint64_t>(length);
    change(client, path, fi, changes);
    return 0;
  });
}

int chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return serve([&](Mount::State&, vireo::Client& client) {
    Changes changes;
    changes.setMode = true;
    // The mode's kind bits (directory, append-only, ...) stay as served.
    changes.mode = (entryOf(client, path, fi).mode() & ~0777u) | (mode & 0777);
    change(client, path, fi, changes);
    return 0;
  });
}

int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  struct stat st;
  const int failed = getattr(path, &st, fi);
  if (failed != 0) return failed;
  // Styx owners are names the host does not share: only "no change" holds.
  const bool same = (uid == static_cast<uid_t>(-1) || uid == st.st_uid) &&
                    (gid == static_cast<gid_t>(-1) || gid == st.st_gid);
  return same ? 0 : -EPERM;
}

int utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (tv != nullptr && tv[1].tv_nsec == UTIME_OMIT) return 0;
  return serve([&](Mount::State&, vireo::Client& client) {
    Changes changes;
    changes.setMtime = true;
    const time_t when =
        tv == nullptr || tv[1].tv_nsec == UTIME_NOW ? std::time(nullptr) : tv[1].tv_sec;
    changes.mtime = static_cast<uint32_t>(when);
    change(client, path, fi, changes);
    return 0;
  });
}

int rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  // Styx renames within a directory only; mv copies across.
  if (parentOf(from) != parentOf(to)) return -EXDEV;
  return serve([&](Mount::State&, vireo::Client& client) {
    Changes changes;
    changes.name = nameOf(to);
    change(client, from, nullptr, changes);
    return 0;
  });
}

int mkdir(const char* path, mode_t mode) {
  return serve([&](Mount::State&, vireo::Client& client) {
    vireo::Fid parent(&client, parentOf(path));
    wicket_mount::create(client, parent.fid(), nameOf(path), styx::DMDIR | (mode & 0777),
                         styx::OREAD);
    return 0;
  });
}

int removeEntry(const char* path) {
  return serve([&](Mount::State&, vireo::Client& client) {
    vireo::Fid fid(&client, path);
    wicket_mount::remove(client, fid.fid());
    return 0;
  });
}

int unlink(const char* path) { return removeEntry(path); }
int rmdir(const char* path) { return removeEntry(path); }

int statfs(const char*, struct statvfs* st) {
  // Styx has no such question; a device's room is unknown.
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_namemax = 255;
  return 0;
}


struct fuse_operations make() {
  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = init;
  ops.getattr = getattr;
  ops.opendir = opendir;
  ops.readdir = readdir;
  ops.releasedir = releasedir;
  ops.open = open;
  ops.create = create;
  ops.release = release;
  ops.read = read;
  ops.write = write;
  ops.truncate = truncate;
  ops.chmod = chmod;
  ops.chown = chown;
  ops.utimens = utimens;
  ops.rename = rename;
  ops.mkdir = mkdir;
  ops.unlink = unlink;
  ops.rmdir = rmdir;
  ops.statfs = statfs;
  // No flush or fsync: nothing is held back to push out, and without them
  // the kernel stops asking at every close.
  return ops;
}

}  // namespace

const struct fuse_operations& operations() {
  static const struct fuse_operations ops = make();
  return ops;
}

bool requestInterrupted() { return serving && fuse_interrupted() != 0; }

}  // namespace wicket_mount
