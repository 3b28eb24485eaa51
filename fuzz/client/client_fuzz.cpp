// Feeds arbitrary reply bytes to the client. The first input byte picks the
// operation; the rest is the byte stream the connection hands back, request
// after request. Every outcome must be a result or a vireo::Error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "client/vireo.h"
#include "client/connection.h"

namespace {

// Serves one fixed byte stream to whatever is asked, then nothing. A reply
// whose tag reads 1 in the stream answers with the tag of the oldest
// request still in flight, so inputs stay meaningful whatever tags the
// client picks and however many requests it sends before waiting.
//
// It also checks that no result comes from another request's reply: a
// reply whose tag is that of no request in flight must be distrusted
// before anything else is sent or the operation ends. Once distrusted, it
// is closed, as a socket would be.
class StreamConnection : public vireo::Connection {
 public:
  explicit StreamConnection(std::string stream) : stream_(std::move(stream)) {}
  const std::string& name() const override { return name_; }
  bool isConnected() const override { return !closed_; }
  void receive(std::string& into, uint32_t& count) override {
    if (closed_) throw vireo::NotConnectedError();
    if (!inReply_) {
      inReply_ = true;
      replyStart_ = position_;
      if (!inFlight_.empty() && stream_.size() >= position_ + 7 && stream_[position_ + 5] == 1 &&
          stream_[position_ + 6] == 0) {
        stream_[position_ + 5] = static_cast<char>(inFlight_.front() & 0xFF);
        stream_[position_ + 6] = static_cast<char>(inFlight_.front() >> 8);
      }
    }
    const size_t available = stream_.size() - position_;
    if (count > available) count = static_cast<uint32_t>(available);
    into.append(stream_, position_, count);
    position_ += count;
  }
  void transmit(std::string& bytes, uint32_t& count) override {
    requireInStep();
    if (closed_) throw vireo::NotConnectedError();
    if (count < 7) __builtin_trap();
    inFlight_.push_back(static_cast<uint16_t>(static_cast<uint8_t>(bytes[5]) |
                                              static_cast<uint8_t>(bytes[6]) << 8));
  }
  void endReply() override {
    if (!inReply_) return;
    inReply_ = false;
    if (position_ >= replyStart_ + 7) {
      const uint16_t replyTag = static_cast<uint16_t>(
          static_cast<uint8_t>(stream_[replyStart_ + 5]) |
          static_cast<uint8_t>(stream_[replyStart_ + 6]) << 8);
      auto found = std::find(inFlight_.begin(), inFlight_.end(), replyTag);
      if (found == inFlight_.end()) {
        outOfStep_ = true;
      } else {
        inFlight_.erase(found);
      }
    }
  }
  void distrust() override {
    outOfStep_ = false;
    closed_ = true;
    inFlight_.clear();
  }
  // A reply out of step that the client took for its request's.
  void requireInStep() const {
    if (outOfStep_) __builtin_trap();
  }

 private:
  std::string name_ = "stream";
  std::string stream_;
  size_t position_ = 0;
  size_t replyStart_ = 0;
  bool inReply_ = false;
  std::deque<uint16_t> inFlight_;
  bool outOfStep_ = false;
  bool closed_ = false;
};

// Rattach and the clone's Rwalk, so that most inputs reach their operation.
const char ATTACHED[] =
    "\x14\x00\x00\x00\x69\x01\x00\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x09\x00\x00\x00\x6f\x01\x00\x00\x00";
constexpr size_t ATTACHEDLENGTH = sizeof ATTACHED - 1;

std::string longPath() {
  std::string path;
  for (int i = 0; i < 20; ++i) path += "d/../";
  return path + "f";
}

void run(uint8_t operation, vireo::Client& client) {
  std::string into;
  switch (operation % 10) {
    case 0:
      break;
    case 1: {
      vireo::Fid fid(&client, "/d/f");
      vireo::Fid copy(fid);
      break;
    }
    case 2:
      client.stat(2);
      client.stat(std::string("d/f"));
      break;
    case 3:
      client.readAll("f", into, 100000);
      break;
    case 4: {
      vireo::Directory directory(&client, "/d");
      break;
    }
    case 5: {
      vireo::Directory directory(&client);
      break;
    }
    case 6:
      client.setcwd("d");
      client.cwd();
      break;
    case 7:
      client.writeAll("f", std::string(70000, 'w'));
      break;
    case 8:
      client.exists(longPath());
      client.isDirectory(longPath());
      break;
    case 9: {
      vireo::File file(&client, "f", vireo::OpenMode::readWrite());
      uint16_t count = 100;
      file.read(into, count);
      file.size();
      break;
    }
  }
}

}  // namespace

// The first input byte picks the operation (low four bits; 10 and above
// also send path operations' requests back to back) and, with bit 7, a
// second client on the same connection that runs an operation of its own
// (bits 4 to 6) after the first client's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t operation = data[0] & 0x0F;
  const bool twoClients = (data[0] & 0x80) != 0;
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  // Operation 0 fuzzes the attach itself; the others start attached.
  if (operation % 10 != 0) {
    stream.insert(0, ATTACHED, ATTACHEDLENGTH);
    if (twoClients) stream.insert(0, ATTACHED, ATTACHEDLENGTH);
  }
  StreamConnection connection(std::move(stream));
  // The path operations, with their requests back to back.
  static const uint8_t PIPELINED[6] = {3, 4, 5, 7, 2, 9};
  const bool pipelined = operation >= 10;
  connection.setPipelining(pipelined);
  try {
    vireo::Client client(&connection);
    if (twoClients) {
      vireo::Client second(&connection);
      run(pipelined ? PIPELINED[operation - 10] : operation, client);
      connection.requireInStep();
      run(static_cast<uint8_t>((data[0] >> 4) & 0x07), second);
    } else {
      run(pipelined ? PIPELINED[operation - 10] : operation, client);
    }
  } catch (const vireo::Error&) {
  }
  connection.requireInStep();
  return 0;
}
