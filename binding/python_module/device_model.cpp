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
    for (auto& spec : nodes_) {
      for (nb::object* o : {&spec->get, &spec->set, &spec->read, &spec->write, &spec->length,
                            &spec->truncate}) {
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

int DeviceModel::add(std::unique_ptr<NodeSpec> spec) {
  spec->namePointers.clear();
  for (const std::string& name : spec->names) spec->namePointers.push_back(name.c_str());
  spec->namePointers.push_back(nullptr);
  std::lock_guard<std::mutex> hold(mutex_);
  if (spec->parent >= static_cast<int>(nodes_.size()) ||
      (spec->parent >= 0 && nodes_[static_cast<size_t>(spec->parent)]->kind != NodeKind::Directory)) {
    throw std::invalid_argument("parent is not a directory of this device");
  }
  nodes_.push_back(std::move(spec));
  return static_cast<int>(nodes_.size() - 1);
}

const NodeSpec& DeviceModel::node(int index) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) {
    throw std::out_of_range("no such node");
  }
  return *nodes_[static_cast<size_t>(index)];
}

int DeviceModel::traverse(visitproc visit, void* arg) {
  for (const auto& spec : nodes_) {
    for (const nb::object* o : {&spec->get, &spec->set, &spec->read, &spec->write, &spec->length,
                                &spec->truncate}) {
      Py_VISIT(o->ptr());
    }
  }
  Py_VISIT(describe_.ptr());
  return 0;
}

void DeviceModel::clearCallables() {
  for (auto& spec : nodes_) {
    for (nb::object* o : {&spec->get, &spec->set, &spec->read, &spec->write, &spec->length,
                          &spec->truncate}) {
      *o = nb::none();
    }
  }
}

std::string DeviceModel::describe(nb::python_error& error) {
  nb::object value = nb::borrow(error.value());
  return nb::cast<std::string>(describe_(value));
}

}  // namespace wicket
