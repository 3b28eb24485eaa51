// File handles: an open remote file with a current offset.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "binding/c/client_call.h"
#include "binding/c/handles.h"

using vireo_c::guarded;
using vireo_c::withClient;
using vireo_c::withFile;

namespace {

// One request carries what fits one message of the connection; asking for
// more would be refused, so the count is cut and the caller sees a short one.
uint16_t fitted(uint16_t count, uint32_t most) {
  // With a count of 60000 and a limit of 8000 the result is 8000. The comparison is done in 32
  // bits, so a limit above 65535 is not cut before it is compared, and the result never exceeds
  // count.
  return static_cast<uint16_t>(std::min<uint32_t>(count, most));
}

}  // namespace

extern "C" {

vireo_file* vireo_file_open(vireo_client* client, const char* path, int flags) {
  if (client == nullptr || path == nullptr) return nullptr;
  return guarded<vireo_file*>(nullptr, [&] {
    auto handle = std::make_unique<vireo_file>();
    // Keeps the client and its connection alive for as long as the file handle exists, even after
    // vireo_client_delete.
    handle->owner = client->state;
    withClient(client, [&](vireo::Client& c) {
      vireo::OpenMode mode =
          vireo::OpenMode::of((flags & VIREO_READ) != 0, (flags & VIREO_WRITE) != 0);
      // Truncation counts only together with writing; on a file opened for reading the flag is
      // ignored.
      if ((flags & VIREO_TRUNCATE) != 0 && (flags & VIREO_WRITE) != 0) mode = mode.truncating();
      handle->file = std::make_unique<vireo::File>(&c, path, mode);
    });
    return handle.release();
  });
}

vireo_dirent* vireo_file_stat(vireo_file* file) {
  if (file == nullptr) return nullptr;
  return guarded<vireo_dirent*>(nullptr, [&] {
    auto entry = std::make_unique<vireo_dirent>();
    entry->entry = withFile(file, [](vireo::File& f) { return f.stat(); });
    return entry.release();
  });
}

long long vireo_file_length(vireo_file* file) {
  if (file == nullptr) return -1;
  return guarded(-1LL, [&] {
    const uint64_t size = withFile(file, [](vireo::File& f) { return f.size(); });
    // Capped so that a huge size cannot turn negative and pass for the -1 of a failure.
    return static_cast<long long>(std::min<uint64_t>(size, LLONG_MAX));
  });
}

// Gives 0 on failure too, which is also the offset at the start of a file.
uint64_t vireo_file_tell(vireo_file* file) {
  if (file == nullptr) return 0;
  return guarded(uint64_t{0}, [&] { return withFile(file, [](vireo::File& f) { return f.tell(); }); });
}

int vireo_file_seek(vireo_file* file, uint64_t offset) {
  if (file == nullptr) return -1;
  return guarded(-1, [&] {
    withFile(file, [&](vireo::File& f) { f.seek(offset); });
    return 0;
  });
}

// On entry count is the room in buffer, on success the bytes copied; a failure leaves it alone.
// Fewer bytes than asked may come although the file goes on, because one call makes one request.
int vireo_file_read(vireo_file* file, char* buffer, uint16_t* count) {
  if (file == nullptr || count == nullptr || (buffer == nullptr && *count > 0)) return -1;
  return guarded(-1, [&] {
    std::string bytes;
    uint16_t received = *count;
    withFile(file, [&](vireo::File& f) {
      received = fitted(received, file->owner->client->maxRead());
      f.read(bytes, received);
    });
    // Cut to the caller's original count, so the copy stays inside the buffer.
    size_t copied = std::min(bytes.size(), static_cast<size_t>(*count));
    if (copied > 0) std::memcpy(buffer, bytes.data(), copied);
    *count = static_cast<uint16_t>(copied);
    return 0;
  });
}

// Sends one request and sets count to the share it covered, so the caller must go on with the
// rest. With a limit of 8000, 20000 bytes take three calls: 8000, 8000 and 4000. On failure count
// is unchanged.
int vireo_file_write(vireo_file* file, const char* data, uint16_t* count) {
  if (file == nullptr || count == nullptr || (data == nullptr && *count > 0)) return -1;
  return guarded(-1, [&] {
    uint16_t taken = *count;
    withFile(file, [&](vireo::File& f) {
      taken = fitted(taken, file->owner->client->maxWrite());
      f.write(reinterpret_cast<const uint8_t*>(data), taken);
    });
    *count = taken;
    return 0;
  });
}

// Takes the whole length in one call, unlike vireo_file_write, and returns how much was taken.
long long vireo_file_write_all(vireo_file* file, const void* data, size_t length) {
  if (file == nullptr || (data == nullptr && length > 0)) return -1;
  return guarded(-1LL, [&] {
    return withFile(file, [&](vireo::File& f) {
      const uint64_t taken = f.writeAll(static_cast<const uint8_t*>(data), length);
      // Moves the offset past the bytes written, so the next call goes on behind them: from 100,
      // with 50 taken, to 150.
      f.seek(f.tell() + taken);
      return static_cast<long long>(taken);
    });
  });
}

// Ends in two steps. The file is closed under the connection's lock, which is then let go before
// the handle is freed.
void vireo_file_delete(vireo_file* file) {
  if (file == nullptr) return;
  std::unique_ptr<vireo_file> owned(file);
  // The clunk goes under the lock; the client it may leave last goes after.
  vireo_c::guardedVoid([&] {
    std::unique_lock<std::mutex> hold = owned->owner->connection->hold();
    owned->file.reset();
  });
  // This may drop the last share of the client's state, whose destructor takes the same lock;
  // doing it in the block above would hang.
  vireo_c::guardedVoid([&] { owned.reset(); });
}

}  // extern "C"
