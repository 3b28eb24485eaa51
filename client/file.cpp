#include <algorithm>
#include <limits>

#include "client/pipelined.h"
#include "client/vireo.h"

namespace vireo {

File::File(Client* client, const std::string& path, bool read, bool write)
    : client_(client), handle_(client, path, read, write) {}

File::File(Client* client, const std::string& path, uint8_t mode)
    : client_(client), handle_(client, path, Fid::Mode{mode}) {}

void File::read(std::string& into, uint16_t& count) {
  readAt(into, count, offset_);
  offset_ += count;
}

void File::readAt(std::string& into, uint16_t& count, uint32_t offset) {
  handle_.read(into, count, offset);
  eof_ = count == 0;
}

int32_t File::readAll(std::string& into, int32_t maximum, uint32_t start) {
  if (maximum == 0) return 0;
  seek(start);
  const uint32_t piece = client_->maxRead();
  int32_t total = 0;
  while (!eof_) {
    const int32_t remaining = maximum - total;
    if (remaining <= 0) break;
    uint16_t count = static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint32_t>(remaining), piece));
    read(into, count);
    total += count;
  }
  return total;
}

void File::write(const std::string& bytes, uint16_t& count) {
  writeAt(bytes, count, offset_);
  offset_ += count;
}

void File::writeAt(const std::string& bytes, uint16_t& count, uint32_t offset) {
  handle_.write(bytes, count, offset);
  eof_ = count == 0;
}

uint32_t File::writeAll(const std::string& bytes) {
  const size_t piece = client_->maxWrite();
  // Offsets are 32-bit: nothing is written past the last one.
  const size_t limit =
      std::min<size_t>(bytes.size(), std::numeric_limits<uint32_t>::max() - offset_);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t total = 0;
  uint16_t count = 0;
  do {
    count = static_cast<uint16_t>(std::min(limit - total, piece));
    client_->write(handle_.fid(), data + total, count, offset_ + static_cast<uint32_t>(total));
    eof_ = count == 0;
    total += count;
  } while (count != 0 && total < limit);
  return static_cast<uint32_t>(total);
}

Dirent File::stat() { return handle_.stat(); }

uint32_t File::size() { return stat().size(); }

int32_t Client::readAll(const std::string& path, std::string& into, int32_t maximum) {
  if (connection_->pipelines()) {
    return static_cast<int32_t>(PipelinedOps::readAll(
        *this, path, into, static_cast<uint64_t>(std::max<int32_t>(maximum, 0))));
  }
  File file(this, path, true, false);
  return file.readAll(into, maximum, 0);
}

uint32_t Client::writeAll(const std::string& path, const std::string& bytes) {
  if (connection_->pipelines()) {
    return static_cast<uint32_t>(PipelinedOps::writeAll(
        *this, path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  File file(this, path, static_cast<uint8_t>(styx::OWRITE | styx::OTRUNC));
  return file.writeAll(bytes);
}

}  // namespace vireo

namespace vireo {

Dirent Client::stat(const std::string& path) {
  if (connection_->pipelines()) return PipelinedOps::stat(*this, path);
  Fid handle(this, path);
  return handle.stat();
}

}  // namespace vireo
