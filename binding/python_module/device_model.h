// A device modelled in Python: the description of its tree (names, kinds and
// the Python callables behind them) and the orlop trees built from it, one
// per connection or socket session. Every tree of one model calls the same
// callables, so the state behind them is the model's, shared by all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binding/python_module/support.h"
#include "server/orlop.h"
#include "transport/device_source.h"

namespace wicket {

// Kept in step with the numbers wicket/_device.py passes.
enum class NodeKind : int { Directory, Text, Bool, Signed, Unsigned, Enum, Float, Buffer, File, Events };

// One node of the description. Immutable once added, but for its access
// switches; orlop holds its name, text and names by pointer for the life of
// every tree built from it.
struct NodeDescription {
  NodeKind kind = NodeKind::Directory;
  int parent = -1;  // index of the parent directory; -1 is the root
  std::string name;
  std::string text;  // Text: the contents; Float: the format
  std::vector<std::string> names;
  std::vector<const char*> namePointers;  // names, ended by null
  bool showNames = false;
  unsigned digits = 0;
  // Events: the events kept for readers, and the longest.
  uint16_t depth = 0;
  uint16_t eventSize = 0;
  // None where absent. Getters and setters of the typed kinds; read, write,
  // length and truncate of a plain file. They check and convert what the
  // user's callables give (wicket/_device.py), so the values arrive here in
  // their final types.
  nb::object get, set, read, write, length, truncate;
  // The permissions switched at run time, as setNodeAccess takes them.
  std::atomic<bool> readable{true};
  std::atomic<bool> writable{true};
};

// Events posted for one tree, taken by the thread that serves it.
struct PostBox {
  std::mutex mutex;
  std::condition_variable posted;
  // By node index: the newest events, at most the file's depth of them,
  // and how many older ones were dropped.
  struct Queue {
    std::deque<std::string> events;
    uint32_t dropped = 0;
  };
  std::map<int, Queue> queues;
  void (*wake)(void*) = nullptr;  // the carrier's, with its context
  void* wakeContext = nullptr;
};

class DeviceModel : public DeviceSource, public std::enable_shared_from_this<DeviceModel> {
 public:
  // describe: turns a callback's exception into the text of its Rerror.
  explicit DeviceModel(nb::object describe);
  ~DeviceModel() override;
  DeviceModel(const DeviceModel&) = delete;
  DeviceModel& operator=(const DeviceModel&) = delete;

  // With the interpreter lock. The index of the new node.
  int add(std::unique_ptr<NodeDescription> described);
  const NodeDescription& node(int index);
  // Below 0 leaves a permission; applied to every tree before its next request.
  void setAccess(int index, int read, int write);

  bool build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) override;
  bool awaitPosts(orlop::StyxServer& server, int timeoutMs) override;
  // A tree built by any model: the model is found through the server.
  static bool awaitTreePosts(orlop::StyxServer& server, int timeoutMs);
  void setWaker(orlop::StyxServer& server, void (*wake)(void*), void* context) override;
  static void setTreeWaker(orlop::StyxServer& server, void (*wake)(void*), void* context);

  // From any thread: one event for every tree's events file index, taken by
  // each at its next request or wait. invalid_argument for an empty event or
  // one longer than the file's event size.
  void post(int index, std::string event);
  // Trees enter as they are built and leave as they are released.
  void enroll(PostBox* box);
  void withdraw(PostBox* box);
  // Counts the permission switches, which each tree applies before its next
  // request.
  uint32_t accessGeneration() const { return accessGeneration_.load(); }

  // The Rerror text for the Python exception being handled (the lock held).
  std::string describe(nb::python_error& error);

  // The garbage collector's view of the callables (see device.cpp).
  int traverse(visitproc visit, void* arg);
  void clearCallables();

 private:
  nb::object describe_;
  // Guards nodes_ against a build on another thread while Python adds.
  std::mutex mutex_;
  std::vector<std::unique_ptr<NodeDescription>> nodes_;
  std::atomic<uint32_t> accessGeneration_{0};
  std::mutex boxesMutex_;
  std::vector<PostBox*> boxes_;
};

}  // namespace wicket
