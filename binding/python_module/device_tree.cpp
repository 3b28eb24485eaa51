// The orlop tree built from a DeviceModel for one connection, and the node
// handlers that call into Python. orlop calls them without the interpreter
// lock; each takes it only for the Python call itself, and turns whatever
// the call raises into that request's Rerror.
#include <chrono>
#include <cstring>
#include <new>

#include "binding/python_module/device_model.h"

namespace wicket {

namespace {

struct Tree;

// What the handlers of one node in one tree need.
struct Binding {
  Tree* tree = nullptr;
  const NodeDescription* described = nullptr;
  orlop::StyxNode* node = nullptr;
  // The bytes a buffer's getter or a file's read gave, held until the reply.
  std::string bytes;
};

struct Tree {
  // Keeps the descriptions alive as long as the tree, since its files point into their names and
  // texts.
  std::shared_ptr<DeviceModel> model;
  orlop::StyxServer* server = nullptr;
  // By qid path (the root is 0); null for directories.
  std::vector<std::unique_ptr<Binding>> nodes;
  uint32_t accessGeneration = 0;
  // The text of the current request's Rerror.
  std::string refusal;
  // Events files by description index, and what was posted to them.
  std::vector<std::pair<int, orlop::StyxNode*>> events;
  PostBox box;
  bool enrolled = false;
};

void releaseTree(orlop::StyxServer* server) {
  auto* tree = static_cast<Tree*>(server->device);
  // Withdrawing first waits for a post in progress, which holds the same lock; after it no post
  // can reach the box that delete destroys. A tree whose build failed before enrolling was never
  // in the list and skips this.
  if (tree->enrolled) tree->model->withdraw(&tree->box);
  delete tree;
  server->device = nullptr;
  server->releaseDevice = nullptr;
}

// An Rerror fits the smallest message size whatever the callback said.
constexpr size_t MAX_REFUSAL = 200;

// Cuts at the first null byte or at 200 bytes, whichever comes first; text without a null and no
// longer than that passes whole. If byte 200 continues a three-byte character begun at 199, end
// steps back to 199 and the whole character goes. An empty result is replaced by a fixed text, so
// the Rerror is not blank.
std::string fitted(std::string text) {
  size_t end = text.find('\0');
  if (end > MAX_REFUSAL) end = MAX_REFUSAL;
  if (end < text.size()) {
    // Never half a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
  }
  return text.empty() ? "Input/output error" : text;
}

// Runs call with the interpreter lock. false when it raised; the tree's
// refusal then holds the text for the Rerror.
template <class Call>
bool withPython(Tree& tree, Call&& call) noexcept {
  if (finalizing()) {
    tree.refusal = "Input/output error";
    return false;
  }
  // Taken outside the try so that the catch blocks hold it too: matching and describing the
  // exception also need Python.
  nb::gil_scoped_acquire locked;
  try {
    call();
    return true;
  } catch (nb::python_error& error) {
    // A Ctrl-C that landed in a callback is still the caller's to see.
    const bool interrupt = error.matches(PyExc_KeyboardInterrupt);
    // describe is a Python call as well and may raise in turn; that second exception must not
    // leave a noexcept function, which would end the process.
    try {
      tree.refusal = fitted(tree.model->describe(error));
    } catch (...) {
      tree.refusal = "Input/output error";
    }
    if (interrupt) PyErr_SetInterrupt();
  } catch (const std::exception& error) {
    tree.refusal = fitted(error.what());
  } catch (...) {
    tree.refusal = "Input/output error";
  }
  return false;
}

int refuse(Tree& tree) {
  orlop::refuseRequest(tree.server, tree.refusal.c_str());
  return -1;
}

// ---- Typed kinds: accessors that call Python and fail with its error ----

Binding& of(void* context) { return *static_cast<Binding*>(context); }

// The cast runs inside the lambda, so a value of the wrong type fails the request like an
// exception from the getter itself. Value follows from the pointer passed in.
template <class Value>
int callGetter(void* c, Value* value) {
  Binding& b = of(c);
  const bool called = withPython(*b.tree, [&] { *value = nb::cast<Value>(b.described->get()); });
  return called ? 0 : refuse(*b.tree);
}

template <class Value>
int callSetter(void* c, Value value) {
  Binding& b = of(c);
  return withPython(*b.tree, [&] { b.described->set(value); }) ? 0 : refuse(*b.tree);
}

int getBool(void* c, int* value) {
  long long held = 0;
  const int result = callGetter(c, &held);
  *value = held != 0 ? 1 : 0;
  return result;
}
int setBool(void* c, int value) { return callSetter(c, value != 0); }
int getSigned(void* c, int32_t* value) {
  long long held = 0;
  const int result = callGetter(c, &held);
  *value = static_cast<int32_t>(held);
  return result;
}
int setSigned(void* c, int32_t value) { return callSetter(c, value); }
int getUnsigned(void* c, uint32_t* value) {
  long long held = 0;
  const int result = callGetter(c, &held);
  *value = static_cast<uint32_t>(held);
  return result;
}
int setUnsigned(void* c, uint32_t value) { return callSetter(c, value); }
int getEnum(void* c, int* value) {
  long long held = 0;
  const int result = callGetter(c, &held);
  *value = static_cast<int>(held);
  return result;
}
int setEnum(void* c, uint32_t index) { return callSetter(c, index); }
int getFloat(void* c, float* value) {
  double held = 0;
  const int result = callGetter(c, &held);
  *value = static_cast<float>(held);
  return result;
}
int setFloat(void* c, float value) { return callSetter(c, static_cast<double>(value)); }

int getBuffer(void* c, uint16_t* length, const uint8_t** bytes) {
  Binding& b = of(c);
  const bool called = withPython(*b.tree, [&] {
    nb::bytes data = nb::cast<nb::bytes>(b.described->get());
    // Copied out because data dies with the lambda, while the reply is read from b.bytes later;
    // the next get of this node overwrites it.
    b.bytes.assign(data.c_str(), data.size());
  });
  if (!called) return refuse(*b.tree);
  // length comes in as the room available and goes out as the bytes given: 3 bytes with room for
  // 512 give 3, 10 bytes with room for 4 leave it at 4. The cast cannot lose bits, as the size is
  // below a uint16_t value here.
  if (b.bytes.size() < *length) *length = static_cast<uint16_t>(b.bytes.size());
  *bytes = reinterpret_cast<const uint8_t*>(b.bytes.data());
  return 0;
}

int setBuffer(void* c, uint16_t* length, const uint8_t* bytes) {
  Binding& b = of(c);
  long long taken = 0;
  const bool called = withPython(*b.tree, [&] {
    nb::bytes data(reinterpret_cast<const char*>(bytes), *length);
    // The setter returns how many bytes it took. Only 1 up to the offered length is accepted; of
    // 10 offered, 10 gives 10, while 11 or -1 is reported as 0.
    taken = nb::cast<long long>(b.described->set(data));
  });
  if (!called) return refuse(*b.tree);
  *length = taken > 0 && taken <= *length ? static_cast<uint16_t>(taken) : 0;
  return 0;
}

// ---- Plain files: every handler is a Python call ----

Binding& of(orlop::StyxNode* node) { return *static_cast<Binding*>(node->aux); }

int fileRead(orlop::StyxFid* fid, uint16_t count, uint32_t offset) {
  Binding& b = of(fid->node);
  const bool called = withPython(*b.tree, [&] {
    nb::bytes data = nb::cast<nb::bytes>(b.described->read(offset, count));
    b.bytes.assign(data.c_str(), data.size() < count ? data.size() : count);
  });
  if (!called) return refuse(*b.tree);
  const auto n = static_cast<uint16_t>(b.bytes.size());
  return orlop::replyRead(fid, n, n > 0 ? reinterpret_cast<const uint8_t*>(b.bytes.data()) : nullptr);
}

int fileWrite(orlop::StyxFid* fid, uint16_t* count, const uint8_t* data, uint32_t offset) {
  Binding& b = of(fid->node);
  long long taken = 0;
  const bool called = withPython(*b.tree, [&] {
    nb::bytes offered(reinterpret_cast<const char*>(data), *count);
    taken = nb::cast<long long>(b.described->write(offset, offered));
  });
  if (!called) return refuse(*b.tree);
  *count = taken > 0 && taken <= *count ? static_cast<uint16_t>(taken) : 0;
  return 0;
}

int fileTruncate(orlop::StyxNode* node) {
  Binding& b = of(node);
  return withPython(*b.tree, [&] { b.described->truncate(); }) ? 0 : refuse(*b.tree);
}

// The server passes OTRUNC on only for opens that may write.
int fileOpen(orlop::StyxFid* fid, uint16_t*, uint8_t mode) {
  return (mode & styx::OTRUNC) != 0 ? fileTruncate(fid->node) : 0;
}

// A length has no way to fail a request: what the callback raises is
// reported as Python reports exceptions it cannot raise, and the length is 0.
uint32_t fileLength(orlop::StyxNode* node) {
  Binding& b = of(node);
  if (finalizing()) return 0;
  nb::gil_scoped_acquire locked;
  try {
    // A result outside 0 to 4294967295, or of another type, fails the cast and ends in one of the
    // catches, so the length is 0 then too.
    return nb::cast<uint32_t>(b.described->length());
  } catch (nb::python_error& error) {
    error.discard_as_unraisable(b.described->length);
  } catch (...) {
  }
  return 0;
}

// ---- Building ----

template <class Getter, class Setter>
std::pair<Getter, Setter> accessors(const NodeDescription& described, Getter get, Setter set) {
  // A None callable becomes a null accessor, so orlop is told that the operation is absent instead
  // of getting a handler that would call None.
  return {described.get.is_none() ? nullptr : get, described.set.is_none() ? nullptr : set};
}

// The calls that install handlers pass &b as the context those handlers cast back, so the binding
// must keep its address for the tree's life. A null return, also given for kinds without a file
// here, makes build fail.
orlop::StyxNode* createFile(orlop::StyxServer* s, orlop::StyxNode* parent, Binding& b) {
  const NodeDescription& described = *b.described;
  const char* name = described.name.c_str();
  switch (described.kind) {
    case NodeKind::Text: return orlop::createTextFile(s, parent, name, described.text.c_str());
    case NodeKind::Bool: {
      auto [get, set] = accessors(described, getBool, setBool);
      return orlop::createBoolFile(s, parent, name, get, set, &b);
    }
    case NodeKind::Signed: {
      auto [get, set] = accessors(described, getSigned, setSigned);
      return orlop::createSignedFile(s, parent, name, get, set, &b);
    }
    case NodeKind::Unsigned: {
      auto [get, set] = accessors(described, getUnsigned, setUnsigned);
      return orlop::createUnsignedFile(s, parent, name, get, set, described.digits, &b);
    }
    case NodeKind::Enum: {
      auto [get, set] = accessors(described, getEnum, setEnum);
      return orlop::createEnumFile(s, parent, name, get, set, described.namePointers.data(),
                                   described.showNames, &b);
    }
    case NodeKind::Float: {
      auto [get, set] = accessors(described, getFloat, setFloat);
      return orlop::createFloatFile(s, parent, name, get, set, described.text.c_str(), &b);
    }
    case NodeKind::Buffer: {
      auto [get, set] = accessors(described, getBuffer, setBuffer);
      return orlop::createBufferFile(s, parent, name, get, set, &b);
    }
    case NodeKind::File: {
      orlop::NodeHandlers handlers = {};
      if (!described.read.is_none()) handlers.read = fileRead;
      if (!described.write.is_none()) handlers.write = fileWrite;
      if (!described.length.is_none()) handlers.length = fileLength;
      if (!described.truncate.is_none()) {
        handlers.open = fileOpen;
        handlers.truncate = fileTruncate;
      }
      return orlop::createNode(s, parent, false, name, &handlers, &b);
    }
    case NodeKind::Directory: break;
  }
  return nullptr;
}

void applyAccess(Tree& tree) {
  for (const auto& b : tree.nodes) {
    if (b != nullptr) {
      orlop::setNodeAccess(b->node, b->described->readable.load() ? 1 : 0,
                           b->described->writable.load() ? 1 : 0);
    }
  }
}

// Posts from other threads, into this tree's files on its own thread.
bool deliver(Tree& tree) {
  std::map<int, PostBox::Queue> taken;
  {
    std::lock_guard<std::mutex> hold(tree.box.mutex);
    // Taking the whole map at once keeps the lock short, so posting threads do not wait for
    // postEvents. The strings then belong to taken, and the pointers collected below stay valid
    // until it goes.
    taken.swap(tree.box.queues);
  }
  for (const auto& [index, queue] : taken) {
    for (const auto& [eventsIndex, node] : tree.events) {
      if (eventsIndex != index) continue;
      std::vector<const uint8_t*> data;
      std::vector<uint16_t> lengths;
      for (const std::string& event : queue.events) {
        data.push_back(reinterpret_cast<const uint8_t*>(event.data()));
        lengths.push_back(static_cast<uint16_t>(event.size()));
      }
      orlop::postEvents(node, queue.dropped, data.data(), lengths.data(),
                        static_cast<uint32_t>(data.size()));
    }
  }
  return !taken.empty();
}

// Switches made since this tree's last request, on this tree's own thread.
void beforeRequest(orlop::StyxServer* server) {
  auto* tree = static_cast<Tree*>(server->device);
  if (tree == nullptr) return;
  if (!tree->events.empty()) deliver(*tree);
  const uint32_t generation = tree->model->accessGeneration();
  if (generation != tree->accessGeneration) {
    // The number was read before the flags are: a switch landing during applyAccess raises the
    // counter again, so the next request applies it.
    tree->accessGeneration = generation;
    applyAccess(*tree);
  }
}

}  // namespace

bool DeviceModel::build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) {
  // Held throughout, so add cannot grow nodes_ while descriptions are read from it.
  std::lock_guard<std::mutex> hold(mutex_);
  if (orlop::serverInit(&server, nullptr, sink, context) != 0) return false;
  Tree* tree = new (std::nothrow) Tree;
  if (tree == nullptr) {
    orlop::serverRelease(&server);
    return false;
  }
  // Set before the steps that can fail below, so that releasing the server also frees a half-built
  // tree.
  server.device = tree;
  server.releaseDevice = releaseTree;
  server.beforeRequest = beforeRequest;
  try {
    tree->model = shared_from_this();
    tree->server = &server;
    // Read before the nodes are made and the flags applied, so a switch made meanwhile shows as a
    // difference at the first request.
    tree->accessGeneration = accessGeneration_.load();
    std::vector<orlop::StyxNode*> made(nodes_.size(), nullptr);
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const NodeDescription& described = *nodes_[i];
      // A parent of -1 gives null, the root. Otherwise its entry is already filled: with a
      // directory at 0 and its file at 1, made[0] exists when i is 1.
      orlop::StyxNode* parent = described.parent < 0 ? nullptr : made[static_cast<size_t>(described.parent)];
      if (described.kind == NodeKind::Directory) {
        made[i] = orlop::createDirectory(&server, parent, described.name.c_str());
      } else if (described.kind == NodeKind::Events) {
        made[i] = orlop::createEventsFile(&server, parent, described.name.c_str(), described.depth,
                                          described.eventSize);
        if (made[i] != nullptr) tree->events.emplace_back(static_cast<int>(i), made[i]);
      } else {
        auto binding = std::make_unique<Binding>();
        binding->tree = tree;
        binding->described = &described;
        made[i] = createFile(&server, parent, *binding);
        if (made[i] != nullptr) {
          binding->node = made[i];
          const auto path = static_cast<uint32_t>(made[i]->entry.qid.path);
          // Paths may leave gaps, which stay null; path 5 grows the list to 6 entries. Moving the
          // unique_ptr does not move the Binding, so the pointer given to orlop holds.
          if (tree->nodes.size() <= path) tree->nodes.resize(path + 1);
          tree->nodes[path] = std::move(binding);
        }
      }
      if (made[i] == nullptr) {
        orlop::serverRelease(&server);
        return false;
      }
    }
    applyAccess(*tree);
    if (!tree->events.empty()) {
      // Posts can reach the box from here on. enrolled is set only after enroll has returned, so a
      // throw inside it leads to no withdrawal. Trees without events files stay out of the list,
      // and post need not visit them.
      enroll(&tree->box);
      tree->enrolled = true;
    }
  } catch (...) {
    orlop::serverRelease(&server);
    return false;
  }
  return true;
}

bool DeviceModel::awaitPosts(orlop::StyxServer& server, int timeoutMs) {
  return awaitTreePosts(server, timeoutMs);
}

bool DeviceModel::awaitTreePosts(orlop::StyxServer& server, int timeoutMs) {
  // The address of releaseTree marks a server that carries a Tree, which makes the cast below
  // valid; device is null once released.
  if (server.releaseDevice != releaseTree || server.device == nullptr) return false;
  Tree& tree = *static_cast<Tree*>(server.device);
  if (tree.events.empty()) return false;
  {
    std::unique_lock<std::mutex> hold(tree.box.mutex);
    // A negative timeout counts as 0: the queues are checked without waiting. Testing the
    // predicate first also catches posts made before the wait began, and spurious wakeups do not
    // end it.
    tree.box.posted.wait_for(hold, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                             [&] { return !tree.box.queues.empty(); });
  }
  // Outside the block, because deliver takes the same mutex, which a thread cannot lock twice. It
  // returns false after a timeout with nothing posted.
  return deliver(tree);
}

void DeviceModel::setTreeWaker(orlop::StyxServer& server, void (*wake)(void*), void* context) {
  if (server.releaseDevice != releaseTree || server.device == nullptr) return;
  Tree& tree = *static_cast<Tree*>(server.device);
  if (!tree.enrolled) return;
  // Under the model's lock, so that no post is halfway through the old one.
  std::lock_guard<std::mutex> hold(tree.model->boxesMutex_);
  tree.box.wake = wake;
  tree.box.wakeContext = context;
}

void DeviceModel::setAccess(int index, int read, int write) {
  NodeDescription& described = *nodes_.at(static_cast<size_t>(index));
  if (read >= 0) described.readable.store(read != 0);
  if (write >= 0) described.writable.store(write != 0);
  // Counted after the flags are stored, so a tree that sees the new number also sees them. With
  // read 0 and write -1, reading goes off and writing stays as it was.
  accessGeneration_.fetch_add(1);
}

}  // namespace wicket
