#include "server/orlop.h"

namespace orlop {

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

}  // namespace orlop
