// Running one library operation on a client handle under its connection's
// lock.
#pragma once

#include <mutex>

#include "binding/c/handles.h"

namespace vireo_c {

template <class Operation>
auto withClient(vireo_client* handle, Operation&& operation) {
  ClientState& state = *handle->state;
  std::unique_lock<std::mutex> hold = state.connection->hold();
  return operation(*state.client);
}

// The same for an open file, which shares its client's connection.
template <class Operation>
auto withFile(vireo_file* handle, Operation&& operation) {
  std::unique_lock<std::mutex> hold = handle->owner->connection->hold();
  return operation(*handle->file);
}

}  // namespace vireo_c
