#include <algorithm>

#include "client/pipelined.h"
#include "client/vireo.h"

namespace vireo {

File::File(Client* client, const std::string& path, OpenMode mode)
    : client_(client), handle_(client, path, mode) {}

void File::read(std::string& into, uint16_t& count) {
  readAt(into, count, offset_);
  offset_ += count;
}

void File::readAt(std::string& into, uint16_t& count, uint64_t offset) {
  handle_.read(into, count, offset);
  eof_ = count == 0;
}

int64_t File::readAll(std::string& into, int64_t maximum, uint64_t start) {
  if (maximum <= 0) return 0;
  seek(start);
  const uint32_t piece = client_->maxRead();
  int64_t total = 0;
  // The string grows as data arrives: a large maximum costs nothing until
  // the file really is that long.
  while (!eof_ && total < maximum) {
    if (total != 0) checkInterrupt();
    uint16_t count = static_cast<uint16_t>(std::min<int64_t>(maximum - total, piece));
    read(into, count);
    total += count;
  }
  return total;
}

void File::write(const std::string& bytes, uint16_t& count) {
  writeAt(bytes, count, offset_);
  offset_ += count;
}

void File::write(const uint8_t* bytes, uint16_t& count) {
  client_->write(handle_.fid(), bytes, count, offset_);
  eof_ = count == 0;
  offset_ += count;
}

void File::writeAt(const std::string& bytes, uint16_t& count, uint64_t offset) {
  handle_.write(bytes, count, offset);
  eof_ = count == 0;
}

uint64_t File::writeAll(const std::string& bytes) {
  return writeAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

uint64_t File::writeAll(const uint8_t* bytes, size_t length) {
  const size_t piece = client_->maxWrite();
  if (piece == 0 && length != 0) throw Error("message too long", -1);
  size_t total = 0;
  while (total < length) {
    if (total != 0) checkInterrupt();
    const uint16_t offered = static_cast<uint16_t>(std::min(length - total, piece));
    uint16_t count = offered;
    try {
      client_->write(handle_.fid(), bytes + total, count, offset_ + total);
    } catch (const NotConnectedError&) {
      throw;
    } catch (const Error&) {
      // A server refuses the rest of a write it took only part of, where
      // older ones answered a count of 0: either way the write ends there.
      // A connection lost on the way is the caller's to hear of.
      if (total == 0 || !client_->connection()->isConnected()) throw;
      break;
    }
    total += count;
    // A short write is the server's answer for this offset; offering the
    // rest again would ask the same question.
    if (count < offered) break;
  }
  eof_ = total < length;
  return total;
}

Dirent File::stat() { return handle_.stat(); }

uint64_t File::size() { return stat().size(); }

int64_t Client::readAll(const std::string& path, std::string& into, int64_t maximum) {
  return static_cast<int64_t>(
      PipelinedOps::readAll(*this, path, into, static_cast<uint64_t>(std::max<int64_t>(maximum, 0))));
}

uint64_t Client::writeAll(const std::string& path, const std::string& bytes) {
  return writeAll(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

uint64_t Client::writeAll(const std::string& path, const uint8_t* bytes, size_t length) {
  return PipelinedOps::writeAll(*this, path, bytes, length);
}

}  // namespace vireo

namespace vireo {

Dirent Client::stat(const std::string& path) {
  return PipelinedOps::stat(*this, path);
}

}  // namespace vireo
