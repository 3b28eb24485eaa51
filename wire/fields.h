// The fields of every message after its header, in wire order: the one list
// that sizing, packing, unpacking and printing all walk. A visitor has one
// member per field shape, each taking the field's name and the record's
// member (const when the record is):
//   u8, u16, u32, u64, qid, text  one field of that width or kind
//   names(count, wname)           nwname[2] and as many texts
//   qids(count, wqid)             nwqid[2] and as many qids
//   data(count, data)             count[4] and that many bytes
//   stat(nstat, stat)             nstat[2] and that many bytes
#pragma once

#include "wire/styx.h"

namespace styx {
namespace wirefields {

inline bool validType(uint8_t type) { return type >= Tversion && type <= Rwstat && type != Terror; }

// False for a type that has no layout (Terror, or outside 100..127).
template <class Visitor, class Message>
bool visitFields(Visitor& v, Message& m) {
  switch (m.type) {
    case Tversion:
    case Rversion: v.u32("msize", m.msize); v.text("version", m.version); break;
    case Tauth: v.u32("afid", m.afid); v.text("uname", m.uname); v.text("aname", m.aname); break;
    case Rauth: v.qid("aqid", m.aqid); break;
    case Tattach:
      v.u32("fid", m.fid); v.u32("afid", m.afid); v.text("uname", m.uname); v.text("aname", m.aname);
      break;
    case Rattach: v.qid("qid", m.qid); break;
    case Rerror: v.text("ename", m.ename); break;
    case Tflush: v.u16("oldtag", m.oldtag); break;
    case Twalk: v.u32("fid", m.fid); v.u32("newfid", m.newfid); v.names(m.nwname, m.wname); break;
    case Rwalk: v.qids(m.nwqid, m.wqid); break;
    case Topen: v.u32("fid", m.fid); v.u8("mode", m.mode); break;
    case Ropen:
    case Rcreate: v.qid("qid", m.qid); v.u32("iounit", m.iounit); break;
    case Tcreate:
      v.u32("fid", m.fid); v.text("name", m.name); v.u32("perm", m.perm); v.u8("mode", m.mode);
      break;
    case Tread: v.u32("fid", m.fid); v.u64("offset", m.offset); v.u32("count", m.count); break;
    case Twrite: v.u32("fid", m.fid); v.u64("offset", m.offset); v.data(m.count, m.data); break;
    case Rread: v.data(m.count, m.data); break;
    case Rwrite: v.u32("count", m.count); break;
    case Tclunk:
    case Tremove:
    case Tstat: v.u32("fid", m.fid); break;
    case Rstat: v.stat(m.nstat, m.stat); break;
    case Twstat: v.u32("fid", m.fid); v.stat(m.nstat, m.stat); break;
    case Rflush:
    case Rclunk:
    case Rremove:
    case Rwstat: break;
    default: return false;
  }
  return true;
}

}  // namespace wirefields
}  // namespace styx
