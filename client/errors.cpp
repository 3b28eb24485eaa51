#include "client/vireo.h"

#include <utility>

namespace vireo {

Error& lastError() {
  // Per thread, so that two threads driving separate clients each read back
  // their own failure.
  thread_local Error last;
  return last;
}

Error::Error() : message_("no error"), code_(0) {}

Error::Error(int code) : message_("coded error"), code_(code) {
  lastError() = *this;
}

Error::Error(std::string message, int code)
    : message_(std::move(message)), code_(code) {
  lastError() = *this;
}

Error::Error(const Error& other) = default;

Error& Error::operator=(const Error& other) = default;

NotConnectedError::NotConnectedError() : Error("not connected", -1) {}
NotADirectoryError::NotADirectoryError() : Error("not a directory", -1) {}
CannotConnectError::CannotConnectError() : Error("cannot connect", -1) {}
CannotConnectError::CannotConnectError(const std::string& reason)
    : Error("cannot connect: " + reason, -1) {}

}  // namespace vireo
