// Client handles: attach, working directory, whole-file reads and writes,
// stat by path.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "binding/c/client_call.h"
#include "binding/c/handles.h"

using vireo_c::guarded;
using vireo_c::withClient;

extern "C" {

// Makes a client on a connection that other handles may share. The caller owns the handle and
// gives it back with vireo_client_delete; null means failure.
vireo_client* vireo_client_new(vireo_connection* connection) {
  if (connection == nullptr) return nullptr;
  return guarded<vireo_client*>(nullptr, [&] {
    auto handle = std::make_unique<vireo_client>();
    // Shared rather than owned, because each open file keeps the state too and may outlive this
    // handle.
    handle->state = std::make_shared<vireo_c::ClientState>();
    vireo_c::ClientState& state = *handle->state;
    state.connection = connection->shared;
    {
      // Closing takes the same lock, so the connection cannot close between the test and the
      // making of the client.
      std::unique_lock<std::mutex> hold = state.connection->hold();
      if (state.connection->closed()) throw vireo::NotConnectedError();
      state.client = std::make_unique<vireo::Client>(state.connection.get());
    }
    return handle.release();
  });
}

// Drops this handle's share of the state. Files still open keep the client alive until the last of
// them is deleted.
void vireo_client_delete(vireo_client* client) {
  if (client == nullptr) return;
  vireo_c::guardedVoid([&] { delete client; });
}

// The text stays valid until the same thread asks again, for this client or another.
const char* vireo_client_cwd(vireo_client* client) {
  if (client == nullptr) return nullptr;
  // Another thread may move the working directory as soon as the lock is
  // let go, so the caller gets a copy of its own.
  static thread_local std::string text;
  return guarded<const char*>(nullptr, [&] {
    withClient(client, [&](vireo::Client& c) { text = c.cwd(); });
    return text.c_str();
  });
}

// A null path changes nothing and counts as success.
int vireo_client_setcwd(vireo_client* client, const char* path) {
  if (client == nullptr) return -1;
  if (path == nullptr) return 0;
  return guarded(-1, [&] {
    withClient(client, [&](vireo::Client& c) { c.setcwd(path); });
    return 0;
  });
}

// A failed call also gives 0, so 0 alone does not prove that the path is a plain file.
int vireo_client_is_directory(vireo_client* client, const char* path) {
  if (client == nullptr || path == nullptr) return 0;
  return guarded(0, [&] {
    return withClient(client, [&](vireo::Client& c) { return c.isDirectory(path) ? 1 : 0; });
  });
}

// Null data is accepted when length is 0. Returns the count from writeAll, or -1.
long long vireo_client_write(vireo_client* client, const char* path, const void* data,
                             size_t length) {
  if (client == nullptr || path == nullptr || (data == nullptr && length > 0)) return -1;
  return guarded(-1LL, [&] {
    return withClient(client, [&](vireo::Client& c) {
      return static_cast<long long>(c.writeAll(path, static_cast<const uint8_t*>(data), length));
    });
  });
}

// Returns the number of bytes copied, without adding a terminating zero. A negative limit counts
// as 0. The copy is cut to the limit, so it fits both the buffer and the int returned.
int vireo_client_read_all(vireo_client* client, const char* path, char* buffer, int limit) {
  if (client == nullptr || path == nullptr || (buffer == nullptr && limit > 0)) return -1;
  return guarded(-1, [&] {
    std::string bytes;
    const int maximum = std::max(limit, 0);
    withClient(client, [&](vireo::Client& c) { c.readAll(path, bytes, maximum); });
    size_t copied = std::min(bytes.size(), static_cast<size_t>(maximum));
    if (copied > 0) std::memcpy(buffer, bytes.data(), copied);
    return static_cast<int>(copied);
  });
}

// Sets out and length only on success; after -1 they hold what they held before. An empty result
// is a success with a null buffer and length 0.
int vireo_client_read_all_alloc(vireo_client* client, const char* path, long long limit,
                                char** out, size_t* length) {
  if (client == nullptr || path == nullptr || out == nullptr || length == nullptr) return -1;
  return guarded(-1, [&] {
    std::string bytes;
    const int64_t maximum = std::max(limit, 0LL);
    withClient(client, [&](vireo::Client& c) { c.readAll(path, bytes, maximum); });
    size_t copied = static_cast<size_t>(std::min<uint64_t>(bytes.size(), static_cast<uint64_t>(maximum)));
    char* buffer = nullptr;
    if (copied > 0) {
      // Taken with malloc because vireo_free gives it back with free; the two must stay a pair.
      buffer = static_cast<char*>(std::malloc(copied));
      if (buffer == nullptr) throw std::bad_alloc();
      std::memcpy(buffer, bytes.data(), copied);
    }
    *out = buffer;
    *length = copied;
    return 0;
  });
}

// The entry is a copy the caller owns and releases with vireo_dirent_delete.
vireo_dirent* vireo_client_stat(vireo_client* client, const char* path) {
  if (client == nullptr || path == nullptr) return nullptr;
  return guarded<vireo_dirent*>(nullptr, [&] {
    auto entry = std::make_unique<vireo_dirent>();
    withClient(client, [&](vireo::Client& c) { entry->entry = c.stat(std::string(path)); });
    return entry.release();
  });
}

vireo_file* vireo_client_open(vireo_client* client, const char* path, int flags) {
  return vireo_file_open(client, path, flags);
}

void vireo_free(void* buffer) { std::free(buffer); }

}  // extern "C"
