/*
 * Maps error keys to the texts clients are sent. Two tables, both indexed by ServerError, hold the
 * library's own wording and the errno wording; a server's errors pointer picks the table, and the
 * library's serves when it is null. A handler passes a key in its int result as a distance below
 * HANDLER_ERROR_BASE, which handlerErrorKey turns back into the key. Only position ties a text to
 * its key, so both tables must follow the order of the enum.
 */
#include "server/orlop/internal.h"

namespace orlop {

// These reach clients as they stand through LIBRARY_ERROR_TEXTS, so rewording one changes what a
// client that compares texts will see.
const char* const ERR_NO_SUCH_FID = "no such fid";
const char* const ERR_NO_AUTH = "authorisation not supported";
const char* const ERR_NO_MEMORY = "Out of memory";
const char* const ERR_FID_IN_USE = "fid in use";
const char* const ERR_NOT_FOUND = "path not found";
const char* const ERR_ALREADY_OPEN = "already open";
const char* const ERR_PERMISSION = "permission denied";
const char* const ERR_CANNOT_OPEN = "cannot open";
const char* const ERR_NO_CREATE = "create not supported";
const char* const ERR_BAD_FID = "bad fid";
const char* const ERR_IO = "i/o error";
const char* const ERR_TOO_MANY_FIDS = "too many fids";
const char* const ERR_MSIZE_TOO_SMALL = "msize too small";
const char* const ERR_INVALID = "invalid value";
const char* const ERR_NO_SPACE = "no space";
const char* const ERR_TOO_LARGE = "offset too large";
const char* const ERR_BUSY = "too many held requests";
const char* const ERR_INTERRUPTED = "interrupted";

namespace {

// The C library's texts, which a 9P2000 client such as Linux's maps back
// to errno values.
constexpr const char* ERRNO_TEXTS[static_cast<int>(Errno::Count)] = {
    "Operation not permitted",    // Perm
    "No such file or directory",  // NoEntry
    "Input/output error",         // Io
    "Bad file descriptor",        // BadFd
    "Cannot allocate memory",     // NoMemory
    "Permission denied",          // Access
    "Not a directory",            // NotDirectory
    "Is a directory",             // IsDirectory
    "Invalid argument",           // Invalid
    "Too many open files",        // TooManyFiles
    "File too large",             // TooLarge
    "No space left on device",    // NoSpace
    "Read-only file system",      // ReadOnly
    "Device or resource busy",    // Busy
    "Interrupted system call",    // Interrupted
};

}  // namespace

// Null for a key outside the table. The unsigned cast would turn a negative key into a large
// number, so one comparison covers both ends.
const char* errnoText(Errno key) {
  const auto i = static_cast<unsigned>(key);
  return i < static_cast<unsigned>(Errno::Count) ? ERRNO_TEXTS[i] : nullptr;
}

const ErrorTexts LIBRARY_ERROR_TEXTS = {{
    ERR_NO_SUCH_FID,     // NoSuchFid
    ERR_NO_AUTH,         // NoAuth
    ERR_NO_MEMORY,       // NoMemory
    ERR_FID_IN_USE,      // FidInUse
    ERR_NOT_FOUND,       // NotFound
    ERR_NOT_FOUND,       // NotDirectory: the library says nothing more of a walk past a file
    ERR_ALREADY_OPEN,    // AlreadyOpen
    ERR_PERMISSION,      // Permission
    ERR_CANNOT_OPEN,     // CannotOpen
    ERR_NO_CREATE,       // NoCreate
    ERR_BAD_FID,         // BadFid
    ERR_IO,              // Io
    ERR_TOO_MANY_FIDS,   // TooManyFids
    ERR_MSIZE_TOO_SMALL, // MsizeTooSmall
    ERR_INVALID,         // Invalid
    ERR_NO_SPACE,        // NoSpace
    ERR_TOO_LARGE,       // TooLarge
    ERR_BUSY,            // Busy
    ERR_INTERRUPTED,     // Interrupted
}};

// Coarser than the library's table: NoSuchFid, FidInUse, AlreadyOpen and BadFid all read "Bad file
// descriptor", so a client can tell fewer causes apart. A key added to ServerError needs its entry
// at the same place here and in LIBRARY_ERROR_TEXTS.
const ErrorTexts ERRNO_ERROR_TEXTS = {{
    ERRNO_TEXTS[static_cast<int>(Errno::BadFd)],        // NoSuchFid
    ERRNO_TEXTS[static_cast<int>(Errno::Perm)],         // NoAuth
    ERRNO_TEXTS[static_cast<int>(Errno::NoMemory)],     // NoMemory
    ERRNO_TEXTS[static_cast<int>(Errno::BadFd)],        // FidInUse
    ERRNO_TEXTS[static_cast<int>(Errno::NoEntry)],      // NotFound
    ERRNO_TEXTS[static_cast<int>(Errno::NotDirectory)], // NotDirectory
    ERRNO_TEXTS[static_cast<int>(Errno::BadFd)],        // AlreadyOpen
    ERRNO_TEXTS[static_cast<int>(Errno::Access)],       // Permission
    ERRNO_TEXTS[static_cast<int>(Errno::Access)],       // CannotOpen
    ERRNO_TEXTS[static_cast<int>(Errno::Perm)],         // NoCreate
    ERRNO_TEXTS[static_cast<int>(Errno::BadFd)],        // BadFid
    ERRNO_TEXTS[static_cast<int>(Errno::Io)],           // Io
    ERRNO_TEXTS[static_cast<int>(Errno::TooManyFiles)], // TooManyFids
    ERRNO_TEXTS[static_cast<int>(Errno::Invalid)],      // MsizeTooSmall
    ERRNO_TEXTS[static_cast<int>(Errno::Invalid)],      // Invalid
    ERRNO_TEXTS[static_cast<int>(Errno::NoSpace)],      // NoSpace
    ERRNO_TEXTS[static_cast<int>(Errno::TooLarge)],     // TooLarge
    ERRNO_TEXTS[static_cast<int>(Errno::Busy)],         // Busy
    ERRNO_TEXTS[static_cast<int>(Errno::Interrupted)],  // Interrupted
}};

// A key out of range falls back to entry 0, the NoSuchFid text, rather than reading past the
// table. A null server is allowed and gets the library's wording.
const char* errorText(const StyxServer* server, ServerError key) {
  const ErrorTexts* table =
      server != nullptr && server->errors != nullptr ? server->errors : &LIBRARY_ERROR_TEXTS;
  const auto i = static_cast<unsigned>(key);
  return i < static_cast<unsigned>(ServerError::Count) ? table->text[i] : table->text[0];
}

// Key i travels as HANDLER_ERROR_BASE - i: the base itself is NoSuchFid, and base - 2 is NoMemory.
// On false *key is left untouched, which failureOf relies on when it presets Io.
bool handlerErrorKey(int result, ServerError* key) {
  const int i = HANDLER_ERROR_BASE - result;
  // A result above the base would make i negative, so it is ruled out before the cast to a key.
  if (result > HANDLER_ERROR_BASE || i >= static_cast<int>(ServerError::Count)) return false;
  *key = static_cast<ServerError>(i);
  return true;
}

}  // namespace orlop
