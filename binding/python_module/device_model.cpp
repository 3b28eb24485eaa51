/*
 * Keeps a device's node descriptions in a flat list, where a parent is named by its index, and
 * passes posted events to the trees built from them. add checks and appends nodes under mutex_;
 * trees enter their post boxes through enroll, and post copies an event into each enrolled box
 * under boxesMutex_, then signals it. The callables are let go under the interpreter lock, or
 * abandoned once the interpreter is ending.
 */
#include "binding/python_module/device_model.h"

#include <nanobind/stl/string.h>

#include <stdexcept>

namespace wicket {

DeviceModel::DeviceModel(nb::object describe) : describe_(std::move(describe)) {}

DeviceModel::~DeviceModel() {
  // The last tree may go on a thread that does not hold the interpreter
  // lock (a socket session closing); the callables need it to be let go.
  if (finalizing() || !Py_IsInitialized()) {
    // Nobody may take the lock now: leave the callables to the process's end.
    for (auto& described : nodes_) {
      // release() forgets the reference without a decref, so destroying nodes_ afterwards touches
      // no Python object.
      for (nb::object* o : {&described->get, &described->set, &described->read, &described->write, &described->length,
                            &described->truncate}) {
        o->release();
      }
    }
    describe_.release();
    return;
  }
  nb::gil_scoped_acquire locked;
  nodes_.clear();
  describe_ = nb::object();
}

int DeviceModel::add(std::unique_ptr<NodeDescription> described) {
  // Refused here, when the file is defined, rather than at the first tree.
  if (described->kind == NodeKind::Float && !orlop::isFloatFormat(described->text.c_str())) {
    throw std::invalid_argument(
        "a float format is one floating-point conversion (flags, width and precision up to 127, "
        "one of f F e E g G a A) with literal text and %%, not '" + described->text + "'");
  }
  // The pointers aim into the strings of names, which must not change after this. The description
  // sits on the heap, so later growth of nodes_ moves only its owner and leaves them valid.
  described->namePointers.clear();
  for (const std::string& name : described->names) described->namePointers.push_back(name.c_str());
  described->namePointers.push_back(nullptr);
  std::lock_guard<std::mutex> hold(mutex_);
  // A parent must already be in the list, so its index is below its child's; a build can then go
  // through nodes_ once, in order.
  if (described->parent >= static_cast<int>(nodes_.size()) ||
      (described->parent >= 0 && nodes_[static_cast<size_t>(described->parent)]->kind != NodeKind::Directory)) {
    throw std::invalid_argument("parent is not a directory of this device");
  }
  nodes_.push_back(std::move(described));
  return static_cast<int>(nodes_.size() - 1);
}

void DeviceModel::post(int index, std::string event) {
  const NodeDescription& described = node(index);
  if (described.kind != NodeKind::Events) throw std::invalid_argument("not an events file");
  if (event.empty()) throw std::invalid_argument("an event must not be empty");
  if (event.size() > described.eventSize) {
    throw std::invalid_argument("an event of " + std::to_string(event.size()) + " bytes is longer than " +
                                std::to_string(described.eventSize));
  }
  std::lock_guard<std::mutex> hold(boxesMutex_);
  for (PostBox* box : boxes_) {
    {
      std::lock_guard<std::mutex> held(box->mutex);
      // A tree that serves nothing for a while holds no more than its
      // readers could see; the rest is counted as lost.
      PostBox::Queue& queue = box->queues[index];
      // With a depth of 2, a third untaken event makes the size 3, so the oldest goes and dropped
      // becomes 1.
      queue.events.push_back(event);
      if (queue.events.size() > described.depth) {
        queue.events.pop_front();
        ++queue.dropped;
      }
    }
    box->posted.notify_all();
    // Called with boxesMutex_ held, so withdraw and setTreeWaker wait until it returns. A wake
    // must not call back into either, for the mutex is not recursive.
    if (box->wake != nullptr) box->wake(box->wakeContext);
  }
}

void DeviceModel::setWaker(orlop::StyxServer& server, void (*wake)(void*), void* context) {
  setTreeWaker(server, wake, context);
}

void DeviceModel::enroll(PostBox* box) {
  std::lock_guard<std::mutex> hold(boxesMutex_);
  boxes_.push_back(box);
}

void DeviceModel::withdraw(PostBox* box) {
  std::lock_guard<std::mutex> hold(boxesMutex_);
  for (auto it = boxes_.begin(); it != boxes_.end(); ++it) {
    if (*it == box) {
      boxes_.erase(it);
      return;
    }
  }
}

const NodeDescription& DeviceModel::node(int index) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) {
    throw std::out_of_range("no such node");
  }
  return *nodes_[static_cast<size_t>(index)];
}

int DeviceModel::traverse(visitproc visit, void* arg) {
  for (const auto& described : nodes_) {
    for (const nb::object* o : {&described->get, &described->set, &described->read, &described->write, &described->length,
                                &described->truncate}) {
      Py_VISIT(o->ptr());
    }
  }
  Py_VISIT(describe_.ptr());
  return 0;
}

void DeviceModel::clearCallables() {
  for (auto& described : nodes_) {
    for (nb::object* o : {&described->get, &described->set, &described->read, &described->write, &described->length,
                          &described->truncate}) {
      *o = nb::none();
    }
  }
}

std::string DeviceModel::describe(nb::python_error& error) {
  nb::object value = nb::borrow(error.value());
  // A describe that raises or returns no string throws from here; withPython catches that and
  // falls back to a fixed text.
  return nb::cast<std::string>(describe_(value));
}

}  // namespace wicket
