// What the broker keeps of its sessions and requests, shared by the
// session side (broker.cpp) and the device thread (broker_link.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "serve/broker/broker.h"
#include "wire/styx.h"

namespace broker {

namespace detail {

using namespace styx;

// The broker's own refusals, in texts the package maps to an errno; an
// unknown fid reads as the served devices' own answer to one does. The
// device's texts pass as sent. A lost device and the fid cap answer in the
// errno texts the served devices use: the kernel's client turns only the
// texts it knows into an errno (any other into a server fault), and these
// reach its callers as EIO and EMFILE.
inline const char* const GONE = "Input/output error";
inline const char* const STALE = "file not found";
inline const char* const DENIED = "permission denied";
inline const char* const UNKNOWN_FID = "Bad file descriptor";
inline const char* const FID_IN_USE = "fid in use";
inline const char* const TOO_MANY_FIDS = "Too many open files";
inline const char* const NO_VERSION = "no version";
inline const char* const NO_AUTH = "authentication not required";
inline const char* const BUSY = "too many requests in flight";

inline constexpr size_t QUARANTINED = 64;

// Where a request's fid, second fid and Tread count sit in its frame.
inline constexpr uint32_t FID_AT = 7;
inline constexpr uint32_t SECOND_FID_AT = 11;  // Tattach's afid, Twalk's newfid
inline constexpr uint32_t READ_COUNT_AT = 19;

inline bool writes(uint8_t mode) {
  return (mode & 3) == OWRITE || (mode & 3) == ORDWR || (mode & (OTRUNC | ORCLOSE)) != 0;
}

inline void walkNames(std::vector<std::string>& path, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name == "..") {
      if (!path.empty()) path.pop_back();
    } else {
      path.push_back(name);
    }
  }
}

}  // namespace detail

struct Broker::FidState {
  uint32_t device = styx::NOFID;
  bool live = false;   // its attach or walk was answered
  bool stale = false;  // its replay failed; the device no longer holds it
  // A Tclunk or Tremove of it is on its way: replies to requests sent
  // before it may still need it, nothing sent after it may use it.
  bool clunking = false;
  std::vector<std::string> path;  // from the root, ".." applied
  std::string uname, aname;
  int mode = -1;       // the open mode, -1 while not open
};

struct Broker::Client {
  uint64_t id = 0;
  Notify notify = nullptr;
  void* context = nullptr;
  bool versioned = false;
  uint32_t msize = styx::MAXMESSAGE;
  std::unordered_map<uint32_t, FidState> fids;
  std::unordered_map<uint16_t, uint16_t> tags;  // its tag -> device tag
  std::deque<std::pair<uint16_t, std::string>> queued;  // device tag, frame
  bool inRotation = false;
  uint32_t unanswered = 0;
  std::string inbox;
};

// One device tag in use: a request sent or queued, or one answered that a
// Tflush still names.
struct Broker::Pending {
  Client* client = nullptr;  // null: nobody waits (the broker's own, or orphaned)
  uint16_t tag = styx::NOTAG;      // the session's
  uint8_t type = 0;
  bool sent = false;
  bool answered = false;
  uint16_t flushers = 0;     // Tflushes naming it not yet answered
  uint16_t flushOf = styx::NOTAG;  // Tflush: the device tag it flushes
  uint32_t fid = styx::NOFID, newfid = styx::NOFID;  // the session's
  uint32_t deviceNew = styx::NOFID;    // a device fid it brings to life
  uint32_t deviceClunk = styx::NOFID;  // a device fid let go once answered
  std::vector<std::string> names;
  std::string uname, aname;
  uint8_t mode = 0;
};

}  // namespace broker
