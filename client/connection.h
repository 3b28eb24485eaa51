// The byte transport between the client library and a Styx server. The
// client writes one packed request at a time and reads the reply back as a
// byte stream, by its size prefix. The client library defines the
// interface and the transports implement it, so they depend on the client
// and never the reverse.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace vireo {

// Fid numbers of the first client on a connection; later clients take
// theirs from the connection's allocator.
constexpr uint32_t ROOTFID = 1;
constexpr uint32_t CWDFID = 2;
constexpr uint32_t FIRSTFID = 10;
constexpr uint32_t LASTFID = 32760;

struct PipelineState;

// The numbers every client of one connection draws from, so that clients
// sharing it never hold the same fid or wait on the same tag. Not locked:
// whoever shares a connection between threads serialises its use.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Tags count up from 1, wrap before NOTAG and skip those in flight;
  // "too many requests in flight" when none is free.
  uint16_t acquireTag();
  void releaseTag(uint16_t tag);
  bool tagInFlight(uint16_t tag) const {
    return (tagsInFlight_[tag / 64] >> (tag % 64) & 1) != 0;
  }

  // A fid number no live handle on this connection holds, from FIRSTFID to
  // LASTFID; "cannot get a fid" when all are held.
  uint32_t acquireFid();
  void releaseFid(uint32_t fid);
  // The first client's fids 1 and 2: true when they were free and are now
  // taken by the caller.
  bool claimRootFids();
  void releaseRootFids() { rootFidsHeld_ = false; }

  // The room of the pipelines on this connection, kept from one to the
  // next: lent to one at a time (null while lent), then given back.
  std::unique_ptr<PipelineState> lendPipelineState();
  void returnPipelineState(std::unique_ptr<PipelineState> state);

 private:
  std::unique_ptr<PipelineState> pipelineState_;
  uint16_t nextTag_ = 1;
  // One bit per tag: taking and giving back a tag allocates nothing.
  std::array<uint64_t, 1024> tagsInFlight_{};
  uint32_t nextFid_ = FIRSTFID;
  // One bit per fid number, as for tags.
  std::array<uint64_t, LASTFID / 64 + 1> fidsHeld_{};
  uint32_t fidCount_ = 0;
  bool rootFidsHeld_ = false;
};

// What the client needs to know of a connection besides moving frames.
// Each transport fills it in one place, its traits().
struct ConnectionTraits {
  // The largest message either side may send: the msize of the session's
  // Tversion.
  uint32_t maxMessage = 0xFFFF;
  // Several packed requests may go in one transmit (a byte stream);
  // otherwise each request is a transmit of its own.
  bool takesBatches = false;
  // The server is known to handle requests one at a time in the order sent
  // (an orlop server), so that a request may rely on one still in flight.
  bool answersInOrder = false;
  // Path operations send their dependent requests back to back unless
  // asked otherwise.
  bool pipelinesByDefault = false;
  // Most Treads or Twrites of one bulk transfer in flight at once unless
  // asked otherwise: what a round trip costs. Where it costs nothing (a
  // server in this process answers during transmit) one is as fast and
  // holds less.
  uint32_t window = 8;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual const std::string& name() const = 0;
  virtual bool isConnected() const = 0;
  // Appends up to count reply bytes to into; count becomes the number appended.
  virtual void receive(std::string& into, uint32_t& count) = 0;
  // Sends the first count bytes of bytes: one packed request, or several
  // back to back where the traits say it takes batches. The bytes may be
  // rewritten in place (an in-process server unpacks them there).
  virtual void transmit(std::string& bytes, uint32_t& count) = 0;
  // The current reply has been read whole; drop whatever is left of it.
  virtual void endReply() = 0;

  // Delivers up to count bytes of the current reply into into, which has
  // room for count; count becomes the number delivered. Transports that
  // can write straight into the caller's memory override it, so that read
  // data lands where it belongs without a copy.
  virtual void receiveInto(uint8_t* into, uint32_t& count);
  // A reply did not fit its request, so the byte stream no longer lines up
  // with the requests: a transport that can find the next reply's start
  // drops what is pending, one that cannot closes.
  virtual void distrust() {}

  virtual ConnectionTraits traits() const { return ConnectionTraits{}; }
  uint32_t maxMessage() const { return traits().maxMessage; }
  bool answersInOrder() const { return traits().answersInOrder; }
  // A descriptor that polls readable when reply bytes wait, for a caller
  // that waits for replies and requests at once (a broker); -1 when the
  // transport has none, and receive is then the only way to wait.
  virtual int readableDescriptor() const { return -1; }
  // Reply bytes already read from the descriptor and kept, which polling
  // it would not show.
  virtual bool replyBytesKept() const { return false; }

  // Whether path operations send their dependent requests back to back.
  // A caller who knows its server answers in order may ask for it where
  // the connection does not by default.
  bool pipelines() const {
    return pipelining_ < 0 ? traits().pipelinesByDefault : pipelining_ != 0;
  }
  void setPipelining(bool on) { pipelining_ = on ? 1 : 0; }
  // Most Treads or Twrites of one bulk transfer in flight at once, 1 to
  // MAXWINDOW.
  static constexpr uint32_t MAXWINDOW = 64;
  uint32_t window() const { return window_ != 0 ? window_ : traits().window; }
  void setWindow(uint32_t messages);
  // The traits with the pipelining and window set on this connection in
  // place of the defaults, for callers that need several of them at once.
  ConnectionTraits traitsAsSet() const {
    ConnectionTraits t = traits();
    if (pipelining_ >= 0) t.pipelinesByDefault = pipelining_ != 0;
    if (window_ != 0) t.window = window_;
    return t;
  }

  // Tags and fid numbers of every client on this connection.
  Session& session() { return session_; }

  // The session's Tversion and Rversion as they went, kept so that a trace
  // or capture begun later still starts with them.
  struct Handshake {
    std::string request;
    std::string reply;
    std::chrono::steady_clock::time_point sent;
    std::chrono::steady_clock::time_point answered;
  };
  const Handshake& handshake() const { return handshake_; }
  void setHandshake(Handshake handshake) { handshake_ = std::move(handshake); }

 private:
  Session session_;
  Handshake handshake_;
  int pipelining_ = -1;  // -1: as the traits say
  uint32_t window_ = 0;  // 0: as the traits say
};

// Begins a session on a transport: Tversion with tag NOTAG, "9P2000" and
// msize, before anything else is sent. Returns the msize the server set.
// Throws Error naming the connection when the server speaks another
// version (9P2000.L included), sets an unusable msize or answers otherwise.
uint32_t startSession(Connection& connection, uint32_t msize);

}  // namespace vireo
