// Tstat and Twstat. Nothing about a node can change but a file's contents,
// so the only Twstat honoured is one that empties a file, sets times (which
// are not kept) or touches nothing.
#include "server/alloc.h"
#include "server/orlop/file_kinds.h"
#include "server/orlop/internal.h"
#include "server/requests.h"
#include "server/tree.h"

namespace orlop {
namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool allOnes(const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

bool allZero(const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// What a Twstat entry asks for.
enum class Change { Nothing, EmptyFile, Other };

// Wire offsets of the entry's fields.
constexpr int AT_TYPE = 2, AT_DEV = 4, AT_QID = 8, AT_MODE = 21, AT_LENGTH = 33, AT_NAME = 41;
constexpr int TEXTS = 4;  // name, uid, gid, muid

Change classify(const uint8_t* stat, uint16_t nstat) {
  if (stat == nullptr || nstat < styx::DIRENTRYFIXED) return Change::Other;
  if (get16(stat) != nstat - 2) return Change::Other;
  // Every text must lie within the entry and be empty ("don't touch").
  uint32_t at = AT_NAME;
  for (int i = 0; i < TEXTS; ++i) {
    if (at + 2 > nstat || get16(stat + at) != 0) return Change::Other;
    at += 2;
  }
  if (at != nstat) return Change::Other;
  // The times may say anything: they are accepted and not kept, since
  // truncating through a file system sets the modification time as well.
  const bool fixedUntouched = allOnes(stat + AT_TYPE, 2) && allOnes(stat + AT_DEV, 4) &&
                              allOnes(stat + AT_QID, 13) && allOnes(stat + AT_MODE, 4);
  if (!fixedUntouched) return Change::Other;
  if (allOnes(stat + AT_LENGTH, 8)) return Change::Nothing;
  if (allZero(stat + AT_LENGTH, 8)) return Change::EmptyFile;
  return Change::Other;
}

}  // namespace

void handleStat(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  StyxNode* node = fid->node;
  if (node == nullptr) {
    replyFailure(server, m, ServerError::BadFid);
    return;
  }
  const uint16_t size = styx::dirEntrySize(node->entry);
  auto* entry = static_cast<uint8_t*>(allocZeroed(size));
  if (entry == nullptr) {
    replyFailure(server, m, ServerError::NoMemory);
    return;
  }
  if (styx::packDirEntry(node->entry, entry, size, nodeLength(node)) != size) {
    releaseMemory(entry);
    replyFailure(server, m, ServerError::Io);
    return;
  }
  m->type = styx::Rstat;
  m->nstat = size;
  m->stat = entry;
  if (sendReply(server, m) != 0) replyFailure(server, m, ServerError::Io);
  releaseMemory(entry);
}

void handleWstat(StyxServer* server, StyxMessage* m, StyxFid* fid) {
  StyxNode* node = fid->node;
  if (node == nullptr) {
    replyFailure(server, m, ServerError::BadFid);
    return;
  }
  const Change change = classify(m->stat, m->nstat);
  const bool directory = isDirectoryNode(node);
  if (change == Change::Other || (change == Change::EmptyFile && directory)) {
    replyFailure(server, m, ServerError::Permission);
    return;
  }
  if (change == Change::EmptyFile && node->handlers.truncate != nullptr) {
    // Emptying is writing: a file whose write permission is off keeps its bytes.
    if (nodeWritable(node) == 0) {
      replyFailure(server, m, ServerError::Permission);
      return;
    }
    if (node->handlers.truncate(node) < 0) {
      replyError(server, m, refusalOr(server, ServerError::Io));
      return;
    }
  }
  replyEmpty(server, m, styx::Rwstat);
}

}  // namespace orlop
