/*
 * Builds the table that pairs a function making a StyxMessage with the bytes that message must
 * have on the wire. Small helpers supply the common parts: record() sets type and tag, and
 * dirQid() and fileQid() each have a macro with the matching bytes. goldenMessages() builds the
 * table on its first call and hands out the same one afterwards. The records own nothing; their
 * pointers lead to string literals and to constant arrays here, so a record stays usable after the
 * function that made it returns. A changed field needs its bytes and, if the length changes, the
 * size field changed by hand as well.
 */
#include "wire/tests/golden_messages.h"

namespace {

using namespace styx;

// A directory qid and its 13 wire bytes.
Qid dirQid() {
  Qid q;
  q.path = 0x11223344;
  q.version = 7;
  q.type = QTDIR;
  return q;
}
// The wire order is type, version, path, the reverse of the struct's. It is a macro so that the 13
// bytes can stand in the middle of a braced list.
#define DIRQID 0x80, 0x07, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00

Qid fileQid() {
  Qid q;
  // With all version bits set and the path's top bit (of 32) set, a sign extension or a spill into
  // neighbouring bytes would change the expected form.
  q.path = 0xA1B2C3D4;
  q.version = 0xFFFFFFFF;
  q.type = 0;
  return q;
}
#define FILEQID 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xD4, 0xC3, 0xB2, 0xA1, 0x00, 0x00, 0x00, 0x00

const uint8_t HELLO[] = {'h', 'e', 'l', 'l', 'o'};
// Far shorter than the 49 bytes of the smallest directory entry, so the rows using it work only
// while the message codec carries stat bytes without parsing them.
const uint8_t STATBYTES[] = {0x03, 0x00, 0xAA, 0xBB, 0xCC};

// The other fields keep their defaults, zero or null, so each row sets only what its type puts on
// the wire.
StyxMessage record(uint8_t type, uint16_t tag) {
  StyxMessage m;
  m.type = type;
  m.tag = tag;
  return m;
}

// Row names serve as gtest parameter names, so they must be unique and made of letters, digits or
// underscores. A type may have more than one row, as Tattach and Twalk do, but a test expects at
// least one for each type from Tversion to Rwstat and none for Terror.
std::vector<GoldenMessage> makeTable() {
  return {
      {"Tversion",
       [] {
         StyxMessage m = record(Tversion, NOTAG);
         m.msize = 8192;
         m.version = "9P2000";
         return m;
       },
       {0x13, 0x00, 0x00, 0x00,                 // size 19
        0x64, 0xFF, 0xFF,                       // Tversion, NOTAG
        0x00, 0x20, 0x00, 0x00,                 // msize 8192
        0x06, 0x00, '9', 'P', '2', '0', '0', '0'}},  // version
      {"Rversion",
       [] {
         StyxMessage m = record(Rversion, NOTAG);
         // Four different bytes make the byte order visible. The value is far above 65535, so the
         // codec has to carry msize as it is and not limit it to MAXMESSAGE.
         m.msize = 0x12345678;
         m.version = "9P2000";
         return m;
       },
       {0x13, 0x00, 0x00, 0x00,                 // size 19
        0x65, 0xFF, 0xFF,                       // Rversion, NOTAG
        0x78, 0x56, 0x34, 0x12,                 // msize
        0x06, 0x00, '9', 'P', '2', '0', '0', '0'}},
      {"Tauth",
       [] {
         StyxMessage m = record(Tauth, 0x0102);
         m.afid = 7;
         m.uname = "nobody";
         // Empty here, while the TattachNullTexts row leaves its texts null; both forms are packed
         // as a bare length of 0.
         m.aname = "";
         return m;
       },
       {0x15, 0x00, 0x00, 0x00,                          // size 21
        0x66, 0x02, 0x01,                                // Tauth, tag 0x0102
        0x07, 0x00, 0x00, 0x00,                          // afid 7
        0x06, 0x00, 'n', 'o', 'b', 'o', 'd', 'y',        // uname
        0x00, 0x00}},                                    // aname empty
      {"Rauth",
       [] {
         StyxMessage m = record(Rauth, 3);
         // Rauth has a field of its own, aqid; filling qid instead would leave zeros in the packed
         // qid.
         m.aqid = dirQid();
         return m;
       },
       {0x14, 0x00, 0x00, 0x00,  // size 20
        0x67, 0x03, 0x00,        // Rauth, tag 3
        DIRQID}},                // aqid: type, version, path with upper half zero
      {"Tattach",
       [] {
         StyxMessage m = record(Tattach, 1);
         m.fid = 1;
         m.afid = NOFID;
         m.uname = "nobody";
         m.aname = "/";
         return m;
       },
       {0x1A, 0x00, 0x00, 0x00,                     // size 26
        0x68, 0x01, 0x00,                           // Tattach, tag 1
        0x01, 0x00, 0x00, 0x00,                     // fid 1
        0xFF, 0xFF, 0xFF, 0xFF,                     // afid NOFID
        0x06, 0x00, 'n', 'o', 'b', 'o', 'd', 'y',   // uname
        0x01, 0x00, '/'}},                          // aname
      {"TattachNullTexts",
       [] {
         // uname and aname stay null on purpose. Each still takes its two-byte length, so the size
         // is 7 + 4 + 4 + 2 + 2 = 19.
         StyxMessage m = record(Tattach, 1);
         m.fid = 1;
         m.afid = NOFID;
         return m;
       },
       {0x13, 0x00, 0x00, 0x00,  // size 19
        0x68, 0x01, 0x00,        // Tattach, tag 1
        0x01, 0x00, 0x00, 0x00,  // fid 1
        0xFF, 0xFF, 0xFF, 0xFF,  // afid NOFID
        0x00, 0x00,              // null uname
        0x00, 0x00}},            // null aname
      {"Rattach",
       [] {
         StyxMessage m = record(Rattach, 1);
         m.qid = dirQid();
         return m;
       },
       {0x14, 0x00, 0x00, 0x00,  // size 20
        0x69, 0x01, 0x00,        // Rattach, tag 1
        DIRQID}},
      {"Rerror",
       [] {
         StyxMessage m = record(Rerror, 4);
         m.ename = "abc";
         return m;
       },
       {0x0C, 0x00, 0x00, 0x00,   // size 12
        0x6B, 0x04, 0x00,         // Rerror, tag 4
        0x03, 0x00, 'a', 'b', 'c'}},
      {"Tflush",
       [] {
         StyxMessage m = record(Tflush, 5);
         m.oldtag = 0xBEEF;
         return m;
       },
       {0x09, 0x00, 0x00, 0x00,  // size 9
        0x6C, 0x05, 0x00,        // Tflush, tag 5
        0xEF, 0xBE}},            // oldtag
      {"Rflush", [] { return record(Rflush, 5); },
       {0x07, 0x00, 0x00, 0x00, 0x6D, 0x05, 0x00}},
      {"TwalkNoNames",
       [] {
         StyxMessage m = record(Twalk, 2);
         m.fid = 1;
         // Even without names the count is sent, giving 7 + 4 + 4 + 2 = 17 bytes.
         m.newfid = 2;
         return m;
       },
       {0x11, 0x00, 0x00, 0x00,  // size 17
        0x6E, 0x02, 0x00,        // Twalk, tag 2
        0x01, 0x00, 0x00, 0x00,  // fid 1
        0x02, 0x00, 0x00, 0x00,  // newfid 2
        0x00, 0x00}},            // nwname 0
      {"Twalk",
       [] {
         StyxMessage m = record(Twalk, 6);
         m.fid = 2;
         m.newfid = 10;
         // The count decides how many wname entries are packed, so it must agree with the entries
         // set below. Each adds 2 + 3 bytes to the 17 of a walk without names, giving 27.
         m.nwname = 2;
         m.wname[0] = "sys";
         m.wname[1] = "msg";
         return m;
       },
       {0x1B, 0x00, 0x00, 0x00,        // size 27
        0x6E, 0x06, 0x00,              // Twalk, tag 6
        0x02, 0x00, 0x00, 0x00,        // fid 2
        0x0A, 0x00, 0x00, 0x00,        // newfid 10
        0x02, 0x00,                    // nwname 2
        0x03, 0x00, 's', 'y', 's',     // wname[0]
        0x03, 0x00, 'm', 's', 'g'}},   // wname[1]
      {"Rwalk",
       [] {
         StyxMessage m = record(Rwalk, 6);
         m.nwqid = 2;
         // Two different qids show that the order is kept. The size is 7 + 2 + 2 * 13 = 35.
         m.wqid[0] = dirQid();
         m.wqid[1] = fileQid();
         return m;
       },
       {0x23, 0x00, 0x00, 0x00,  // size 35
        0x6F, 0x06, 0x00,        // Rwalk, tag 6
        0x02, 0x00,              // nwqid 2
        DIRQID,                  // wqid[0]
        FILEQID}},               // wqid[1]
      {"Topen",
       [] {
         StyxMessage m = record(Topen, 7);
         m.fid = 10;
         // Sets two bits that none of the open mode constants in styx.h uses, so the row also
         // shows that the mode byte passes through unchecked.
         m.mode = 0x24;
         return m;
       },
       {0x0C, 0x00, 0x00, 0x00,  // size 12
        0x70, 0x07, 0x00,        // Topen, tag 7
        0x0A, 0x00, 0x00, 0x00,  // fid 10
        0x24}},                  // mode
      {"Ropen",
       [] {
         StyxMessage m = record(Ropen, 7);
         m.qid = fileQid();
         m.iounit = 1024;
         return m;
       },
       {0x18, 0x00, 0x00, 0x00,  // size 24
        0x71, 0x07, 0x00,        // Ropen, tag 7
        FILEQID,
        0x00, 0x04, 0x00, 0x00}},  // iounit 1024
      {"Tcreate",
       [] {
         StyxMessage m = record(Tcreate, 8);
         m.fid = 3;
         m.name = "new";
         // The value is 0x800001ED, sent as ED 01 00 80. On the wire perm comes after the name, so
         // its offset depends on the name's length.
         m.perm = DMDIR | 0755;
         m.mode = ORDWR;
         return m;
       },
       {0x15, 0x00, 0x00, 0x00,        // size 21
        0x72, 0x08, 0x00,              // Tcreate, tag 8
        0x03, 0x00, 0x00, 0x00,        // fid 3
        0x03, 0x00, 'n', 'e', 'w',     // name
        0xED, 0x01, 0x00, 0x80,        // perm DMDIR|0755
        0x02}},                        // mode ORDWR
      {"Rcreate",
       [] {
         StyxMessage m = record(Rcreate, 8);
         m.qid = dirQid();
         m.iounit = 0;
         return m;
       },
       {0x18, 0x00, 0x00, 0x00,  // size 24
        0x73, 0x08, 0x00,        // Rcreate, tag 8
        DIRQID,
        0x00, 0x00, 0x00, 0x00}},  // iounit 0
      {"Tread",
       [] {
         StyxMessage m = record(Tread, 9);
         m.fid = 10;
         m.offset = 4096;
         // The amount asked for, not bytes carried: the message is 23 bytes long whatever the
         // count.
         m.count = 1024;
         return m;
       },
       {0x17, 0x00, 0x00, 0x00,                          // size 23
        0x74, 0x09, 0x00,                                // Tread, tag 9
        0x0A, 0x00, 0x00, 0x00,                          // fid 10
        0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // offset 4096
        0x00, 0x04, 0x00, 0x00}},                        // count 1024
      {"Rread",
       [] {
         StyxMessage m = record(Rread, 9);
         // The size field counts head and data, 11 + 5 = 16, although packMessage writes only the
         // 11-byte head. The tests therefore compare packed output with the front of this row and
         // unpack the whole of it.
         m.count = sizeof HELLO;
         m.data = HELLO;
         return m;
       },
       {0x10, 0x00, 0x00, 0x00,         // size 16: the head and the data after it
        0x75, 0x09, 0x00,               // Rread, tag 9
        0x05, 0x00, 0x00, 0x00,         // count 5
        'h', 'e', 'l', 'l', 'o'}},      // second piece
      {"Twrite",
       [] {
         StyxMessage m = record(Twrite, 10);
         m.fid = 11;
         // The largest 32-bit value, so the upper four bytes must be zero; an offset widened from
         // a signed 32-bit number would fill them with FF.
         m.offset = 0xFFFFFFFF;
         m.count = sizeof HELLO;
         m.data = HELLO;
         return m;
       },
       {0x1C, 0x00, 0x00, 0x00,                          // size 28
        0x76, 0x0A, 0x00,                                // Twrite, tag 10
        0x0B, 0x00, 0x00, 0x00,                          // fid 11
        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,  // offset, upper half zero
        0x05, 0x00, 0x00, 0x00,                          // count 5
        'h', 'e', 'l', 'l', 'o'}},
      {"Rwrite",
       [] {
         StyxMessage m = record(Rwrite, 10);
         // Reports a count without carrying data, so it may exceed the message's own 11 bytes.
         m.count = 0xCAFE;
         return m;
       },
       {0x0B, 0x00, 0x00, 0x00,  // size 11
        0x77, 0x0A, 0x00,        // Rwrite, tag 10
        0xFE, 0xCA, 0x00, 0x00}},  // count
      {"Tclunk",
       [] {
         StyxMessage m = record(Tclunk, 1);
         m.fid = 5;
         return m;
       },
       {0x0B, 0x00, 0x00, 0x00, 0x78, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00}},
      {"Rclunk", [] { return record(Rclunk, 1); },
       {0x07, 0x00, 0x00, 0x00, 0x79, 0x01, 0x00}},
      {"Tremove",
       [] {
         StyxMessage m = record(Tremove, 12);
         // Each byte differs, so any wrong byte order in the fid shows: 0x01020304 is sent as 04
         // 03 02 01.
         m.fid = 0x01020304;
         return m;
       },
       {0x0B, 0x00, 0x00, 0x00,  // size 11
        0x7A, 0x0C, 0x00,        // Tremove, tag 12
        0x04, 0x03, 0x02, 0x01}},  // fid
      {"Rremove", [] { return record(Rremove, 12); },
       {0x07, 0x00, 0x00, 0x00, 0x7B, 0x0C, 0x00}},
      {"Tstat",
       [] {
         StyxMessage m = record(Tstat, 13);
         m.fid = 2;
         return m;
       },
       {0x0B, 0x00, 0x00, 0x00,  // size 11
        0x7C, 0x0D, 0x00,        // Tstat, tag 13
        0x02, 0x00, 0x00, 0x00}},  // fid 2
      {"Rstat",
       [] {
         StyxMessage m = record(Rstat, 13);
         // nstat counts the whole array, including its first two bytes, so the size is 7 + 2 + 5 =
         // 14.
         m.nstat = sizeof STATBYTES;
         m.stat = STATBYTES;
         return m;
       },
       {0x0E, 0x00, 0x00, 0x00,          // size 14
        0x7D, 0x0D, 0x00,                // Rstat, tag 13
        0x05, 0x00,                      // nstat 5
        0x03, 0x00, 0xAA, 0xBB, 0xCC}},  // stat bytes, copied as they are
      {"Twstat",
       [] {
         StyxMessage m = record(Twstat, 14);
         m.fid = 4;
         m.nstat = sizeof STATBYTES;
         m.stat = STATBYTES;
         return m;
       },
       {0x12, 0x00, 0x00, 0x00,  // size 18
        0x7E, 0x0E, 0x00,        // Twstat, tag 14
        0x04, 0x00, 0x00, 0x00,  // fid 4
        0x05, 0x00,              // nstat 5
        0x03, 0x00, 0xAA, 0xBB, 0xCC}},
      {"Rwstat", [] { return record(Rwstat, 14); },
       {0x07, 0x00, 0x00, 0x00, 0x7F, 0x0E, 0x00}},
  };
}

}  // namespace

const std::vector<GoldenMessage>& goldenMessages() {
  // Being local to the function, the table is built when first asked for, so callers in other
  // files do not depend on the order in which globals are initialised. The reference stays valid
  // until the program's static objects are destroyed.
  static const std::vector<GoldenMessage> table = makeTable();
  return table;
}
