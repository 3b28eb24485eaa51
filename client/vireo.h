// vireo: the Styx client library. Every failure is thrown as vireo::Error
// (or one of its kinds), which records itself as the calling thread's last
// error when it is made. Every reply is checked against its request before
// it is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/connection.h"
#include "wire/styx.h"

namespace vireo {

using styx::StyxMessage;

class Error {
 public:
  Error();                                // "no error", 0
  explicit Error(int code);               // "coded error"
  Error(std::string message, int code);
  Error(const Error& other);              // copies do not record
  Error& operator=(const Error& other);
  const std::string& message() const { return message_; }
  int code() const { return code_; }

 private:
  std::string message_;
  int code_;
};

struct NotConnectedError : Error { NotConnectedError(); };   // "not connected"
struct NotADirectoryError : Error { NotADirectoryError(); }; // "not a directory"
// "cannot connect", or "cannot connect: " and why.
struct CannotConnectError : Error {
  CannotConnectError();
  explicit CannotConnectError(const std::string& reason);
};

// The most recent error made on the calling thread ("no error", 0 at first).
Error& lastError();

// Asked between the messages of an operation that sends many (whole-file
// reads and writes, listings); a nonzero answer ends the operation with
// Error "interrupted". One check serves the process; null removes it.
using InterruptCheck = int (*)(void* context);
void setInterruptCheck(InterruptCheck check, void* context);
// Throws Error "interrupted" when the check says to stop.
void checkInterrupt();

// A request and its reply: the reply's texts and data point into reply.
struct Transaction {
  StyxMessage message;
  std::string reply;
};

// Sends the request in t.message under a tag of its own and replaces it
// with the checked reply: its tag and type match the request (or it is
// Rerror, thrown with the server's text), and its counts stay within what
// was asked or sent. A reply that does not fit is "message corrupt", and
// the connection is then distrusted.
void transact(Connection& connection, Transaction& t);

// One directory entry, with every field it was sent with. Names that could
// not be a single path element are refused when it is decoded.
class Dirent {
 public:
  Dirent() = default;
  explicit Dirent(const StyxMessage& rstat);
  // Decodes one entry from the front of bytes, removes it, returns its size.
  uint16_t parse(std::string& bytes);
  // Decodes one entry at bytes[offset...]; returns its size.
  uint16_t parseAt(const std::string& bytes, size_t offset);
  const std::string& name() const { return name_; }
  uint32_t mode() const { return mode_; }
  uint64_t size() const { return size_; }
  const std::string& uid() const { return uid_; }
  const std::string& gid() const { return gid_; }
  const std::string& muid() const { return muid_; }
  uint32_t atime() const { return atime_; }
  uint32_t mtime() const { return mtime_; }
  const styx::Qid& qid() const { return qid_; }
  uint16_t type() const { return type_; }
  uint32_t dev() const { return dev_; }
  bool isDirectory() const { return (mode_ & styx::DMDIR) != 0; }

 private:
  uint16_t decode(const uint8_t* bytes, size_t length, bool ofStat);
  void take(const styx::DirEntry& entry, bool ofStat);

  std::string name_;
  uint32_t mode_ = 0;
  uint64_t size_ = 0;
  std::string uid_;
  std::string gid_;
  std::string muid_;
  uint32_t atime_ = 0;
  uint32_t mtime_ = 0;
  styx::Qid qid_;
  uint16_t type_ = 0;
  uint32_t dev_ = 0;
};

class Client;

// How a file is opened. Made only by name, so that neither a bool nor a
// fid number can pass for one.
class OpenMode {
 public:
  static constexpr OpenMode read() { return OpenMode(styx::OREAD); }
  static constexpr OpenMode write() { return OpenMode(styx::OWRITE); }
  static constexpr OpenMode readWrite() { return OpenMode(styx::ORDWR); }
  // From two flags, as callers that take both ask; neither is read().
  static constexpr OpenMode of(bool reading, bool writing) {
    return reading && writing ? readWrite() : writing ? write() : read();
  }
  // Emptied by the open (OTRUNC).
  constexpr OpenMode truncating() const {
    return OpenMode(static_cast<uint8_t>(styx_ | styx::OTRUNC));
  }
  // The Styx mode byte of Topen.
  constexpr uint8_t styx() const { return styx_; }

 private:
  explicit constexpr OpenMode(uint8_t styxMode) : styx_(styxMode) {}
  uint8_t styx_;
};

// Says that a Fid takes over a fid number already in use on the server (an
// attached root, a cloned working directory) and sends nothing.
struct AdoptFid {
  uint32_t number;
};

// A handle owning one fid, with the normalised absolute path of its file.
class Fid {
 public:
  Fid(Client* client, const std::string& path, AdoptFid fid);  // sends nothing
  Fid(Client* client, const std::string& path);                // walks
  Fid(Client* client, const std::string& path, OpenMode mode);  // walks and opens
  Fid(const Fid& other);                                       // clones
  Fid& operator=(const Fid& other);
  ~Fid();                                                      // clunks, ignoring failures

  // One attempt, from the root for an absolute path, else from the working
  // directory. On failure the path is unchanged and the fid is left unused.
  void walk(const std::string& path);
  void open(OpenMode mode);
  void read(std::string& into, uint16_t& count, uint64_t offset);
  void write(const std::string& bytes, uint16_t& count, uint64_t offset);
  Dirent stat();
  bool isDirectory();
  const std::string& path() const { return path_; }
  uint32_t fid() const { return fid_; }

 private:
  friend class Client;
  // Walks fid_ to path from start; the names go in steps of at most 16.
  void walkFrom(uint32_t start, const std::vector<std::string>& names);
  void giveBack();

  Client* client_;
  std::string path_;
  uint32_t fid_;
  bool open_ = false;
  bool owned_ = false;  // the number was handed out by the client
};

// One attached client. Several may share a connection, each with its own
// root and working directory; their fid numbers come from the
// connection's session.
class Client {
 public:
  explicit Client(Connection* connection);  // attaches; throws CannotConnectError

  static constexpr uint32_t FIRSTFID = vireo::FIRSTFID;
  static constexpr uint32_t LASTFID = vireo::LASTFID;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void connect();
  bool isConnected() const { return connected_; }
  // A number no live handle on the connection holds; "cannot get a fid"
  // when none is left.
  uint32_t nextFid();
  void releaseFid(uint32_t fid);
  // The fids of this client's root and working directory.
  uint32_t rootFid() const { return root_.fid(); }
  uint32_t cwdFid() const { return cwd_.fid(); }

  void attach(uint32_t fid);
  // One Twalk; a walk that stops short of the last name fails with
  // "path not found".
  void walk(uint32_t fid, uint32_t newfid, const std::vector<std::string>& names);
  void clone(uint32_t fid, uint32_t newfid);
  void open(uint32_t fid, uint8_t mode);
  void clunk(uint32_t fid);
  Dirent stat(uint32_t fid);
  // The entry of the file at path (the working directory when empty).
  Dirent stat(const std::string& path);
  // Counts are cut to what one message carries (maxRead, maxWrite); on
  // return count is what was read or taken.
  void read(uint32_t fid, std::string& into, uint16_t& count, uint64_t offset);
  void write(uint32_t fid, const std::string& bytes, uint16_t& count, uint64_t offset);
  // The same from a raw pointer, so that large writes need no copies.
  void write(uint32_t fid, const uint8_t* bytes, uint16_t& count, uint64_t offset);

  const std::string& cwd() const;
  void setcwd(const std::string& path);
  bool isDirectory(const std::string& path);
  bool exists(const std::string& path);

  // Reads the whole file, or its first maximum bytes.
  int64_t readAll(const std::string& path, std::string& into, int64_t maximum);
  // Truncates the file and writes the bytes; returns how many were taken.
  uint64_t writeAll(const std::string& path, const std::string& bytes);
  uint64_t writeAll(const std::string& path, const uint8_t* bytes, size_t length);

  // Most data bytes one Tread may ask for and one Twrite may carry.
  uint32_t maxRead() const { return maxReadFor(connection_->maxMessage()); }
  uint32_t maxWrite() const;
  // The same for a connection whose largest message is maxMessage.
  static uint32_t maxReadFor(uint32_t maxMessage);
  Connection* connection() const { return connection_; }

 private:
  friend class Fid;
  friend struct PipelinedOps;
  // Tclunk whose failure neither escapes nor replaces the last error: for
  // clean-ups while another error may be on its way to the caller.
  void clunkQuietly(uint32_t fid);

  // The numbers of the root and working-directory fids: 1 and 2 for the
  // first client on a connection, others from its allocator. Declared
  // before the handles, so the numbers go back only once both are clunked.
  struct OwnFids {
    explicit OwnFids(Session& session);
    ~OwnFids();
    OwnFids(const OwnFids&) = delete;
    OwnFids& operator=(const OwnFids&) = delete;
    Session& session;
    bool claimedRoots;
    uint32_t root;
    uint32_t cwd;
  };

  struct Pooled;
  Connection* connection_;
  bool connected_ = false;
  // Reply room the client's transactions take turns with.
  std::string spareReply_;
  OwnFids fids_;
  Fid root_;
  Fid cwd_;
};

class File {
 public:
  File(Client* client, const std::string& path, OpenMode mode);
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  void read(std::string& into, uint16_t& count);
  void readAt(std::string& into, uint16_t& count, uint64_t offset);
  void seek(uint64_t offset) { offset_ = offset; }
  uint64_t tell() const { return offset_; }
  bool eof() const { return eof_; }
  // Reads from start until the end or maximum bytes, in pieces as large as
  // one message carries.
  int64_t readAll(std::string& into, int64_t maximum, uint64_t start);
  void write(const std::string& bytes, uint16_t& count);
  void write(const uint8_t* bytes, uint16_t& count);
  void writeAt(const std::string& bytes, uint16_t& count, uint64_t offset);
  // Writes every byte from the current offset, which it does not move, in
  // as many Twrites as it takes, going on while each takes all it was
  // offered; a short one ends the writing. Returns the bytes taken.
  uint64_t writeAll(const std::string& bytes);
  uint64_t writeAll(const uint8_t* bytes, size_t length);
  Dirent stat();
  uint64_t size();
  const Fid& handle() const { return handle_; }

 private:
  Client* client_;
  Fid handle_;
  uint64_t offset_ = 0;
  bool eof_ = false;
};

class Directory {
 public:
  explicit Directory(Client* client);                    // the working directory
  Directory(Client* client, const std::string& path);
  const std::string& path() const { return path_; }
  const std::vector<Dirent>& entries() const { return entries_; }

 private:
  void parse(const std::string& buffer);
  std::string path_;
  std::vector<Dirent> entries_;
};

void splitPath(const std::string& path, std::vector<std::string>& names);
void normaliseNames(std::vector<std::string>& names);
void joinNames(const std::vector<std::string>& names, std::string& into);
void normalisePath(std::string& path);
std::string lastName(const std::string& path);

}  // namespace vireo
