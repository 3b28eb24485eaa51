// The gadget carrier: orlop served as a Linux USB gadget through
// FunctionFS, in the framing USBConnection speaks. serveFunctionFs serves
// any server on a mounted FunctionFS instance; ConfigfsGadget makes such an
// instance (a configfs gadget with one FunctionFS function) and binds it to
// a USB device controller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "gadget/carrier.h"
#include "server/orlop.h"

namespace gadget {

// Ends serveFunctionFs from any thread or a signal handler.
class GadgetStop {
 public:
  GadgetStop();
  ~GadgetStop();
  GadgetStop(const GadgetStop&) = delete;
  GadgetStop& operator=(const GadgetStop&) = delete;
  bool valid() const { return fd_ >= 0; }
  void request() const;  // async-signal-safe
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct ServeOptions {
  std::string interfaceName = "Styx";
  GadgetLog log;
  // Called once the descriptors are written and the endpoints open, when
  // the function may be bound to a controller; false ends the serving.
  std::function<bool(std::string& error)> ready;
  // Called before the endpoints are closed, while the function still is.
  std::function<void()> stopping;
};

// Writes the descriptors to directory/ep0 and serves server until stop is
// requested; the carrier has the server's sink and context meanwhile.
// Returns 0, or -1 with the reason in error. server must not be used by
// anyone else while this runs.
int serveFunctionFs(orlop::StyxServer& server, const std::string& directory,
                    const GadgetStop& stop, const ServeOptions& options, std::string& error);

struct GadgetSettings {
  std::string configfs = "/sys/kernel/config";
  std::string name = "wicket";  // of the gadget, and of its FunctionFS instance
  uint16_t vendorId = 0x1209;
  uint16_t productId = 0x0001;
  std::string manufacturer = "wicket";
  std::string product = "orlop test device";
  std::string serial = "0001";
};

// A configfs gadget with one configuration holding one FunctionFS function.
// Everything made is taken down again by remove() or the destructor.
class ConfigfsGadget {
 public:
  ConfigfsGadget() = default;
  ~ConfigfsGadget() { remove(); }
  ConfigfsGadget(const ConfigfsGadget&) = delete;
  ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

  // Makes the gadget and mounts its FunctionFS instance on mountPoint
  // (made if missing). 0, or -1 with the reason in error.
  int create(const GadgetSettings& settings, const std::string& mountPoint, std::string& error);
  // Binds to the named controller; "" takes the first in /sys/class/udc.
  int bind(const std::string& udc, std::string& error);
  void unbind();
  // "" when everything went, else what was left behind.
  std::string remove();
  const std::string& udc() const { return udc_; }

 private:
  std::string base_;        // the gadget's configfs directory
  std::string function_;    // "ffs.<name>"
  std::string mountPoint_;
  std::string udc_;
  bool mounted_ = false;
  bool linked_ = false;
};

}  // namespace gadget
