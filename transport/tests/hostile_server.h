// A small 9P2000 server on a loopback port that serves a one-level tree the
// way a test asks, faults included: a file of any length whose bytes are a
// function of their 64-bit offset, real owner names, names no listing
// should hold, a listing without end, replies sent twice, a refused
// attach, another dialect. It refuses a fid number already in use, as
// strict servers do, and logs every write it takes.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/bytes.h"
#include "wire/styx.h"

namespace hostile {

// What the server serves and which faults it shows. The defaults give a well-behaved server with
// one file of 10 bytes. The server thread reads it without a lock, so it is fixed at construction.
struct Tree {
  std::string version = "9P2000";
  bool lerror = false;             // answer Tversion with 9P2000.L's Rlerror
  std::string refuseAttach;        // non-empty: Rerror with this text
  bool answerReadsTwice = false;   // every Rread is sent twice
  bool endlessListing = false;     // every directory read returns an entry
  std::vector<std::string> names = {"file"};
  uint64_t length = 10;
  std::string uid = "root";
  std::string gid = "staff";
};

// The byte at an offset of every file: it differs between offsets 2^32
// apart, so a wrapped offset reads wrong bytes.
inline char byteAt(uint64_t offset) {
  // Offset 0 gives 'a'. Offset 2^32 gives (22 + 7) % 26 = 3, so 'd', since 2^32 leaves 22 when
  // divided by 26.
  return static_cast<char>('a' + (offset + 7 * (offset >> 32)) % 26);
}

// One Twrite as it arrived; path is the fid's path, such as "/file", with its leading slash.
struct Write {
  std::string path;
  uint64_t offset;
  std::string data;
};

// One thread serves one connection at a time, so a second client waits in the listen backlog until
// the first has gone. Tests read the logs from their own thread as copies made under lock_.
class Server {
 public:
  explicit Server(Tree tree) : tree_(std::move(tree)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    // The port was left 0, so the system picked a free one; getsockname() tells which, and tests
    // running side by side do not collide.
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Started last, once the address is set and every member is built, including those declared
    // after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    // The thread sees stop_ at its next 20 ms poll. It is joined before the listener closes,
    // because it may still be polling that descriptor.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  const std::string& address() const { return address_; }
  std::vector<Write> writes() {
    std::lock_guard<std::mutex> hold(lock_);
    return writes_;
  }
  std::vector<uint32_t> attached() {
    std::lock_guard<std::mutex> hold(lock_);
    return attached_;
  }
  // Type and tag of every request, in order of arrival.
  std::vector<std::pair<uint8_t, uint16_t>> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  struct Fid {
    std::string path;  // "/" or "/name"
  };

  // Polls in slices of 20 ms so that stop_ is noticed. A failed poll is simply tried again, and a
  // hang-up counts as readable, which leaves it to the next call to report the end.
  bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  bool readExactly(int fd, char* into, size_t n) {
    while (n > 0) {
      if (!waitReadable(fd)) return false;
      const ssize_t got = ::recv(fd, into, n, 0);
      if (got <= 0) return false;
      into += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // Fids belong to a connection, so each accepted one starts with an empty map. A request is read
  // in two steps into one string, the size field and then the rest, so answer() gets the whole
  // message.
  void serve() {
    while (!stop_) {
      if (!waitReadable(listener_)) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::map<uint32_t, Fid> fids;
      std::string request(4, '\0');
      while (readExactly(fd, &request[0], 4)) {
        const uint32_t size = styx::wirebytes::get32(reinterpret_cast<uint8_t*>(&request[0]));
        // 7 bytes is the smallest 9P message: size, type and tag. The upper bound keeps the length
        // within the uint16_t that answer() passes on.
        if (size < 7 || size > 65535) break;
        request.resize(size);
        if (!readExactly(fd, &request[4], size - 4)) break;
        const std::string reply = answer(request, fids);
        if (!sendAll(fd, reply)) break;
        request.assign(4, '\0');
      }
      ::close(fd);
    }
  }

  static bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
      // the test process.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // data follows the packed fields, so answer() sets r.count to its length before packing an
  // Rread.
  static std::string pack(const styx::StyxMessage& m, const std::string& data = "") {
    std::string bytes(styx::messageSize(m), '\0');
    styx::packMessage(m, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size());
    return bytes + data;
  }

  static std::string error(const styx::StyxMessage& request, const char* text) {
    styx::StyxMessage m;
    m.type = styx::Rerror;
    m.tag = request.tag;
    m.ename = text;
    return pack(m);
  }

  std::string entry(const std::string& name, bool directory) const {
    styx::DirEntry e;
    e.qid.type = directory ? styx::QTDIR : uint8_t{0};
    // Hashing the name gives a file the same qid path in each listing and stat of a run.
    e.qid.path = directory ? 1 : std::hash<std::string>()(name);
    e.mode = directory ? styx::DMDIR | 0755 : 0644;
    e.name = name.c_str();
    e.uid = tree_.uid.c_str();
    e.gid = tree_.gid.c_str();
    e.mtime = 1700000000;
    std::string bytes(styx::dirEntrySize(e), '\0');
    styx::packDirEntry(e, reinterpret_cast<uint8_t*>(&bytes[0]),
                       static_cast<uint16_t>(bytes.size()), directory ? 0 : tree_.length);
    return bytes;
  }

  bool exists(const std::string& name) const {
    for (const std::string& n : tree_.names) {
      if (n == name) return true;
    }
    return false;
  }

  // Builds the reply to one request, logging the request first, even one refused later. fids is
  // the connection's own map and is changed here by version, attach, walk and clunk.
  std::string answer(std::string& request, std::map<uint32_t, Fid>& fids) {
    styx::StyxMessage m;
    if (styx::unpackMessage(reinterpret_cast<uint8_t*>(&request[0]),
                            static_cast<uint16_t>(request.size()), m) == 0) {
      return error(m, "bad request");
    }
    {
      // The lock ends with this block: the attach and write cases take it again, and std::mutex
      // must not be locked twice by one thread.
      std::lock_guard<std::mutex> hold(lock_);
      requests_.emplace_back(m.type, m.tag);
    }
    styx::StyxMessage r;
    // 9P numbers each reply one above its request.
    r.type = static_cast<uint8_t>(m.type + 1);
    r.tag = m.tag;
    auto fid = fids.find(m.fid);
    const bool known = fid != fids.end();
    switch (m.type) {
      case styx::Tversion:
        if (tree_.lerror) {
          // The length is given because the bytes contain zeros, which would otherwise end the
          // string early.
          return std::string("\x0b\0\0\0\x07\xff\xff\x5f\0\0\0", 11);
        }
        // Tversion starts a new session, which drops the fids of the old one.
        fids.clear();
        r.msize = 8192;
        r.version = tree_.version.c_str();
        return pack(r);
      case styx::Tattach: {
        if (!tree_.refuseAttach.empty()) return error(m, tree_.refuseAttach.c_str());
        if (known) return error(m, "fid in use");
        fids[m.fid] = Fid{"/"};
        std::lock_guard<std::mutex> hold(lock_);
        attached_.push_back(m.fid);
        r.qid.type = styx::QTDIR;
        return pack(r);
      }
      case styx::Twalk: {
        if (!known) return error(m, "unknown fid");
        if (m.newfid != m.fid && fids.count(m.newfid) != 0) return error(m, "fid in use");
        std::string path = fid->second.path;
        // Walking "file" then "x" from the root matches only the first name: the reply carries 1
        // qid of 2 and newfid is not made. With no names the loop is skipped and newfid becomes a
        // copy of fid. A miss on the first name is an error.
        for (int i = 0; i < m.nwname; ++i) {
          if (path != "/" || !exists(m.wname[i])) {
            if (i == 0) return error(m, "file not found");
            break;
          }
          path = "/" + std::string(m.wname[i]);
          r.wqid[r.nwqid++].path = 2;
        }
        if (r.nwqid == m.nwname) fids[m.newfid] = Fid{path};
        return pack(r);
      }
      case styx::Topen:
        if (!known) return error(m, "unknown fid");
        r.iounit = 0;
        return pack(r);
      case styx::Tclunk:
        if (!known) return error(m, "unknown fid");
        fids.erase(fid);
        return pack(r);
      case styx::Tstat: {
        if (!known) return error(m, "unknown fid");
        const bool root = fid->second.path == "/";
        // r.stat points into e, so e must live until pack() has copied it.
        const std::string e = entry(root ? "/" : fid->second.path.substr(1), root);
        r.nstat = static_cast<uint16_t>(e.size());
        r.stat = reinterpret_cast<const uint8_t*>(e.data());
        return pack(r);
      }
      case styx::Tread: {
        if (!known) return error(m, "unknown fid");
        std::string data;
        if (fid->second.path == "/") {
          if (tree_.endlessListing) {
            // Names start from the read's offset, so successive reads show new ones. Only whole
            // entries are added, and the break is the one way out, once the next would exceed
            // m.count.
            for (uint64_t i = 0;; ++i) {
              const std::string e = entry("again" + std::to_string(m.offset + i), false);
              if (data.size() + e.size() > m.count) break;
              data += e;
            }
          } else if (m.offset == 0) {
            // The listing goes out at offset 0; a read at a later offset returns no bytes, which
            // tells the client it has ended.
            for (const std::string& n : tree_.names) data += entry(n, false);
          }
          if (data.size() > m.count) data.clear();
        } else {
          // With length 10, a read of 100 at offset 8 returns 2 bytes, 'i' and 'j'. The comparison
          // keeps an offset past the end from wrapping round to a huge remainder.
          const uint64_t left = m.offset < tree_.length ? tree_.length - m.offset : 0;
          const uint64_t n = std::min<uint64_t>(left, m.count);
          data.resize(static_cast<size_t>(n));
          for (uint64_t i = 0; i < n; ++i) data[static_cast<size_t>(i)] = byteAt(m.offset + i);
        }
        r.count = static_cast<uint32_t>(data.size());
        const std::string reply = pack(r, data);
        // The copy carries the same tag, so it reaches the client after that request has been
        // answered.
        return tree_.answerReadsTwice ? reply + reply : reply;
      }
      case styx::Twrite: {
        if (!known) return error(m, "unknown fid");
        std::lock_guard<std::mutex> hold(lock_);
        // Writes are only logged: later reads still return byteAt() values and the length stays as
        // it was.
        writes_.push_back(Write{fid->second.path, m.offset,
                                std::string(reinterpret_cast<const char*>(m.data), m.count)});
        r.count = m.count;
        return pack(r);
      }
      default:
        return error(m, "not supported");
    }
  }

  Tree tree_;
  int listener_ = -1;
  std::string address_;
  // Atomic because the destructor sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards writes_, attached_ and requests_, which the server thread appends to while tests copy
  // them.
  std::mutex lock_;
  std::vector<Write> writes_;
  std::vector<uint32_t> attached_;
  std::vector<std::pair<uint8_t, uint16_t>> requests_;
};

}  // namespace hostile
