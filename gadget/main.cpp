// wicket-gadget: serves the test device as a USB gadget through FunctionFS,
// either making the configfs gadget itself and binding it to a controller,
// or on a FunctionFS instance that is already mounted (--functionfs).
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gadget/gadget.h"
#include "server/testdevice/testdevice.h"

namespace {

// The defaults are repeated here by hand; keep them in step with GadgetSettings and with
// mountPoint in main.
const char kUsage[] =
    "usage: wicket-gadget [options]\n"
    "Serves the orlop test device as a USB gadget until SIGINT or SIGTERM.\n"
    "  --vendor ID        vendor id, hexadecimal (default 1209)\n"
    "  --product ID       product id, hexadecimal (default 0001)\n"
    "  --serial TEXT      serial number (default 0001)\n"
    "  --udc NAME         USB device controller (default: the first in /sys/class/udc)\n"
    "  --name NAME        configfs gadget and FunctionFS instance (default wicket)\n"
    "  --mount DIR        where to mount FunctionFS (default /run/wicket-gadget)\n"
    "  --configfs DIR     where configfs is mounted (default /sys/kernel/config)\n"
    "  --functionfs DIR   serve on this mounted FunctionFS instead; the gadget, its ids\n"
    "                     and its controller are then set up by someone else\n";

// A signal handler gets no context argument, so it finds the stop object through this pointer.
gadget::GadgetStop* stopOnSignal = nullptr;

void onSignal(int) { stopOnSignal->request(); }

// Takes hexadecimal with or without 0x: "1209" and "0x1209" are the same. Empty text, trailing
// characters ("12g9") and values above FFFF are refused, and id then keeps its old value.
bool parseId(const char* text, uint16_t& id) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 16);
  if (end == text || *end != '\0' || value > 0xFFFF) return false;
  id = static_cast<uint16_t>(value);
  return true;
}

// Status 2 is used for mistakes on the command line, 1 for failures after it.
int fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "wicket-gadget: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  gadget::GadgetSettings settings;
  std::string udc, mountPoint = "/run/wicket-gadget", functionFs;
  const option options[] = {
      {"vendor", required_argument, nullptr, 'v'}, {"product", required_argument, nullptr, 'p'},
      {"serial", required_argument, nullptr, 's'}, {"udc", required_argument, nullptr, 'u'},
      {"name", required_argument, nullptr, 'n'},   {"mount", required_argument, nullptr, 'm'},
      {"configfs", required_argument, nullptr, 'c'},
      {"functionfs", required_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
  // Only -h exists as a short option; the other letters are just the values the long options
  // return.
  for (int option; (option = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
    switch (option) {
      case 'v':
      case 'p':
        if (!parseId(optarg, option == 'v' ? settings.vendorId : settings.productId)) {
          return fail(std::string("bad USB id '") + optarg + "'", 2);
        }
        break;
      case 's': settings.serial = optarg; break;
      case 'u': udc = optarg; break;
      case 'n': settings.name = optarg; break;
      case 'm': mountPoint = optarg; break;
      case 'c': settings.configfs = optarg; break;
      case 'f': functionFs = optarg; break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      default: std::fputs(kUsage, stderr); return 2;
    }
  }
  // getopt_long moves plain arguments to the end, so any that were given start at optind.
  if (optind != argc) return fail(std::string("unexpected argument '") + argv[optind] + "'", 2);

  gadget::GadgetStop stop;
  // Set before the handlers are installed, since a signal may arrive right after and onSignal uses
  // the pointer unchecked.
  stopOnSignal = &stop;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  orlop::StyxServer server{};
  if (orlop::buildTestDevice(server, nullptr, nullptr) == nullptr) {
    return fail("cannot build the test device");
  }
  std::string error;
  // Its destructor takes the gadget down on an early return as well.
  gadget::ConfigfsGadget made;
  // Settled now because functionFs is filled with the mount point below and would no longer tell
  // the two modes apart.
  const bool ownGadget = functionFs.empty();
  if (ownGadget) {
    if (made.create(settings, mountPoint, error) != 0) return fail(error);
    functionFs = mountPoint;
  }

  gadget::ServeOptions serve;
  serve.log = [](const std::string& line) {
    std::fprintf(stderr, "wicket-gadget: %s\n", line.c_str());
  };
  serve.ready = [&](std::string& why) {
    if (!ownGadget) {
      std::fprintf(stderr, "wicket-gadget: serving on %s\n", functionFs.c_str());
      return true;
    }
    // Binding waits for this callback because the kernel refuses a FunctionFS gadget whose
    // descriptors have not been written. udc may be empty, so the message below asks made for the
    // controller really chosen.
    if (made.bind(udc, why) != 0) return false;
    std::fprintf(stderr, "wicket-gadget: serving %04x:%04x on %s\n", settings.vendorId,
                 settings.productId, made.udc().c_str());
    return true;
  };
  // Harmless with --functionfs: nothing was bound, so unbind() returns at once.
  serve.stopping = [&] { made.unbind(); };
  const int result = gadget::serveFunctionFs(server, functionFs, stop, serve, error);
  // Comes after serving has ended, since an open endpoint file would keep FunctionFS from being
  // unmounted. It runs whether or not serving succeeded; if both failed, the serving error is the
  // one reported.
  const std::string left = made.remove();
  orlop::serverRelease(&server);
  if (result != 0) return fail(error);
  if (!left.empty()) return fail(left);
  return 0;
}
