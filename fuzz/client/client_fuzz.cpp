// Feeds arbitrary reply bytes to the client. The first input byte picks the
// operation; the rest is the byte stream the connection hands back, request
// after request. Every outcome must be a result or a vireo::Error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/vireo.h"
#include "client/connection.h"

namespace {

// Serves one fixed byte stream to whatever is asked, then nothing.
class StreamConnection : public vireo::Connection {
 public:
  explicit StreamConnection(std::string stream) : stream_(std::move(stream)) {}
  const std::string& name() const override { return name_; }
  bool isConnected() const override { return true; }
  void receive(std::string& into, uint32_t& count) override {
    const size_t available = stream_.size() - position_;
    if (count > available) count = static_cast<uint32_t>(available);
    into.append(stream_, position_, count);
    position_ += count;
  }
  void transmit(std::string&, uint32_t&) override {}
  void endReply() override {}

 private:
  std::string name_ = "stream";
  std::string stream_;
  size_t position_ = 0;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t operation = data[0];
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  // Operation 0 fuzzes the attach itself; the others start attached.
  if (operation % 10 != 0) stream.insert(0, ATTACHED, ATTACHEDLENGTH);
  StreamConnection connection(std::move(stream));
  try {
    vireo::Client client(&connection);
    run(operation, client);
  } catch (const vireo::Error&) {
  }
  return 0;
}
