// _DeviceModel: the compiled half of wicket.Device, which describes the tree
// node by node (wicket/_device.py checks the arguments and wraps the
// callables); connections and servers build it from here.
#include "binding/python_module/device.h"

#include <stdexcept>
#include <string>

#include "binding/python_module/device_model.h"
#include "binding/python_module/types.h"

namespace wicket {

namespace {

struct PyDeviceModel {
  std::shared_ptr<DeviceModel> model;
};

std::string bytesOf(nb::handle value) {
  nb::bytes b = nb::cast<nb::bytes>(value);
  return std::string(b.c_str(), b.size());
}

DeviceModel& modelOf(PyDeviceModel& self) {
  if (!self.model) throw std::runtime_error("device not initialised");
  return *self.model;
}

// The collector may see the callables only while no connection or server
// holds the model: their holds are invisible to it, and it must never break
// a cycle whose callables a tree still calls. A cycle through a live
// connection (a callback holding a client of its own device) is left to the
// end of the process.
std::shared_ptr<DeviceModel>* collectable(PyObject* self) {
  if (!nb::inst_ready(self)) return nullptr;
  auto& model = nb::inst_ptr<PyDeviceModel>(self)->model;
  return model && model.use_count() == 1 ? &model : nullptr;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto* model = collectable(self);
  return model != nullptr ? (*model)->traverse(visit, arg) : 0;
}

int clear(PyObject* self) {
  if (auto* model = collectable(self)) (*model)->clearCallables();
  return 0;
}

PyType_Slot modelSlots[] = {{Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(&clear)},
                            {0, nullptr}};

// The model of a wicket.Device (or of a _DeviceModel itself); null for
// anything else.
std::shared_ptr<DeviceModel> modelOfDevice(nb::handle device) {
  nb::object model = nb::borrow(device);
  if (!nb::isinstance<PyDeviceModel>(model) && nb::hasattr(device, "_model")) {
    model = device.attr("_model");
  }
  if (!nb::isinstance<PyDeviceModel>(model) || !nb::inst_ready(model)) return nullptr;
  return nb::inst_ptr<PyDeviceModel>(model)->model;
}

// A callable that makes a Device for each connection, whose state is then
// that connection's own.
class DeviceFactory : public DeviceSource {
 public:
  explicit DeviceFactory(nb::object make) : make_(std::move(make)) {}
  ~DeviceFactory() override {
    if (finalizing() || !Py_IsInitialized()) {
      make_.release();
      return;
    }
    nb::gil_scoped_acquire locked;
    make_ = nb::object();
  }

  bool build(orlop::StyxServer& server, orlop::ReplySink sink, void* context) override {
    std::shared_ptr<DeviceModel> model;
    if (finalizing()) return false;
    {
      nb::gil_scoped_acquire locked;
      try {
        nb::object device = make_();
        model = modelOfDevice(device);
        if (!model) raiseCannotConvert(device, "wicket.Device");
      } catch (nb::python_error& error) {
        // Nobody to raise it to: the connection is refused, and Python
        // reports why as it does for exceptions it cannot raise.
        error.discard_as_unraisable(make_);
        return false;
      }
    }
    return model->build(server, sink, context);
  }
  bool awaitPosts(orlop::StyxServer& server, int timeoutMs) override {
    return DeviceModel::awaitTreePosts(server, timeoutMs);
  }
  void setWaker(orlop::StyxServer& server, void (*wake)(void*), void* context) override {
    DeviceModel::setTreeWaker(server, wake, context);
  }

 private:
  nb::object make_;
};

}  // namespace

std::shared_ptr<DeviceSource> deviceSourceOf(nb::handle device) {
  if (std::shared_ptr<DeviceModel> model = modelOfDevice(device)) return model;
  if (PyCallable_Check(device.ptr())) return std::make_shared<DeviceFactory>(nb::borrow(device));
  raiseCannotConvert(device, "wicket.Device");
}

void defineDevice(nb::module_& m) {
  nb::class_<PyDeviceModel>(m, "_DeviceModel",
                            "The compiled half of wicket.Device; use that instead.",
                            nb::type_slots(modelSlots))
      .def(
          "__init__",
          [](PyDeviceModel* self, nb::object describe) {
            // Cycles through devices that are still served (see collectable)
            // outlive the interpreter; saying so at exit helps nobody.
            nb::set_leak_warnings(false);
            new (self) PyDeviceModel{std::make_shared<DeviceModel>(std::move(describe))};
          },
          nb::arg("describe"),
          nb::sig("def __init__(self, describe: typing.Callable[[BaseException], str]) -> None"),
          "describe turns a callback's exception into the text of its Rerror.")
      .def(
          "_add_node",
          [](PyDeviceModel& self, int kind, int parent, nb::handle name, nb::handle text,
             nb::list names, bool showNames, unsigned digits, nb::object get, nb::object set,
             nb::object read, nb::object write, nb::object length, nb::object truncate) {
            if (kind < static_cast<int>(NodeKind::Directory) ||
                kind > static_cast<int>(NodeKind::File)) {
              throw std::invalid_argument("no such kind of node");
            }
            auto described = std::make_unique<NodeDescription>();
            described->kind = static_cast<NodeKind>(kind);
            described->parent = parent;
            described->name = bytesOf(name);
            described->text = bytesOf(text);
            for (nb::handle n : names) described->names.push_back(bytesOf(n));
            described->showNames = showNames;
            described->digits = digits;
            described->get = std::move(get);
            described->set = std::move(set);
            described->read = std::move(read);
            described->write = std::move(write);
            described->length = std::move(length);
            described->truncate = std::move(truncate);
            return modelOf(self).add(std::move(described));
          },
          nb::arg("kind"), nb::arg("parent"), nb::arg("name"), nb::arg("text"), nb::arg("names"),
          nb::arg("show_names"), nb::arg("digits"), nb::arg("get").none(), nb::arg("set").none(),
          nb::arg("read").none(), nb::arg("write").none(), nb::arg("length").none(),
          nb::arg("truncate").none(),
          "Adds a node (arguments already checked); returns its index.")
      .def(
          "_add_events",
          [](PyDeviceModel& self, int parent, nb::handle name, unsigned depth, unsigned size) {
            if (depth == 0 || depth > 1024) throw std::invalid_argument("depth is 1 to 1024");
            if (size == 0 || size > 8192) throw std::invalid_argument("size is 1 to 8192");
            auto described = std::make_unique<NodeDescription>();
            described->kind = NodeKind::Events;
            described->parent = parent;
            described->name = bytesOf(name);
            described->depth = static_cast<uint16_t>(depth);
            described->eventSize = static_cast<uint16_t>(size);
            return modelOf(self).add(std::move(described));
          },
          nb::arg("parent"), nb::arg("name"), nb::arg("depth"), nb::arg("size"),
          "Adds an events file; returns its index.")
      .def(
          "_post",
          [](PyDeviceModel& self, int index, nb::bytes event) {
            modelOf(self).post(index, std::string(event.c_str(), event.size()));
          },
          nb::arg("index"), nb::arg("event"), "Posts one event to every tree's events file.")
      .def(
          "_set_access",
          [](PyDeviceModel& self, int index, int read, int write) {
            modelOf(self).node(index);  // range check
            modelOf(self).setAccess(index, read, write);
          },
          nb::arg("index"), nb::arg("read"), nb::arg("write"),
          "Switches a node's permissions (below 0 leaves one) on every connection.")
      .def(
          "_access",
          [](PyDeviceModel& self, int index) {
            const NodeDescription& described = modelOf(self).node(index);
            return nb::make_tuple(described.readable.load(), described.writable.load());
          },
          nb::arg("index"), "(read, write) as last switched.");
}

}  // namespace wicket
