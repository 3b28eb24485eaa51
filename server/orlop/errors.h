// orlop's error texts: the keys a refused request is answered with, the two
// tables of texts for them, and how a handler names one.
#pragma once

#include <cstdint>

namespace orlop {

struct StyxServer;

// What a refused request is answered with. Every server carries a table of
// texts, one per key: the library's own lower-case texts by default, or the
// C library's texts for clients (such as Linux's) that map them to errno.
enum class ServerError : uint8_t {
  NoSuchFid, NoAuth, NoMemory, FidInUse, NotFound, NotDirectory, AlreadyOpen, Permission,
  CannotOpen, NoCreate, BadFid, Io, TooManyFids, MsizeTooSmall, Invalid, NoSpace, TooLarge,
  Busy, Interrupted, Count
};

struct ErrorTexts {
  const char* text[static_cast<int>(ServerError::Count)];
};

extern const ErrorTexts LIBRARY_ERROR_TEXTS;
extern const ErrorTexts ERRNO_ERROR_TEXTS;

// The text the server's table gives key.
const char* errorText(const StyxServer* server, ServerError key);

// The C library's text for an errno value, by name, as ERRNO_ERROR_TEXTS
// uses them; for devices that report their own errors in that vocabulary.
enum class Errno : uint8_t {
  Perm, NoEntry, Io, BadFd, NoMemory, Access, NotDirectory, IsDirectory, Invalid, TooManyFiles,
  TooLarge, NoSpace, ReadOnly, Busy, Interrupted, Count
};
const char* errnoText(Errno key);

// A read or write handler that refuses a request returns handlerError(key),
// and the server answers with that key's text.
constexpr int HANDLER_ERROR_BASE = -100;
constexpr int handlerError(ServerError key) { return HANDLER_ERROR_BASE - static_cast<int>(key); }
// The key of such a result; false for any other result.
bool handlerErrorKey(int result, ServerError* key);

// The library's texts, as LIBRARY_ERROR_TEXTS holds them.
extern const char* const ERR_NO_SUCH_FID;   // "no such fid"
extern const char* const ERR_NO_AUTH;       // "authorisation not supported"
extern const char* const ERR_NO_MEMORY;     // "Out of memory"
extern const char* const ERR_FID_IN_USE;    // "fid in use"
extern const char* const ERR_NOT_FOUND;     // "path not found"
extern const char* const ERR_ALREADY_OPEN;  // "already open"
extern const char* const ERR_PERMISSION;    // "permission denied"
extern const char* const ERR_CANNOT_OPEN;   // "cannot open"
extern const char* const ERR_NO_CREATE;     // "create not supported"
extern const char* const ERR_BAD_FID;       // "bad fid"
extern const char* const ERR_IO;            // "i/o error"
extern const char* const ERR_TOO_MANY_FIDS; // "too many fids"
extern const char* const ERR_MSIZE_TOO_SMALL; // "msize too small"
extern const char* const ERR_INVALID;       // "invalid value"
extern const char* const ERR_NO_SPACE;      // "no space"
extern const char* const ERR_TOO_LARGE;     // "offset too large"
extern const char* const ERR_BUSY;          // "too many held requests"
extern const char* const ERR_INTERRUPTED;   // "interrupted"

}  // namespace orlop
