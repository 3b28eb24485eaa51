// The gadget through configfs's files directly: a dozen directories,
// attribute writes and one link.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gadget/gadget.h"

namespace gadget {

namespace {

// Takes the reason from errno, so it must be called before anything else can overwrite that.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Always four digits, so 1 becomes "0x0001"; with the terminator that is 7 of the 8 bytes.
std::string hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

bool writeAttribute(const std::string& path, const std::string& value, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "w");
  bool ok = file != nullptr && std::fputs(value.c_str(), file) >= 0;
  // stdio buffers the value, so a refusal by the kernel usually shows only when fclose flushes it;
  // its result counts as much as that of fputs.
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  if (!ok) error = failure("cannot write " + path);
  return ok;
}

// A directory that already exists is a failure too, which keeps create from taking over a gadget
// of the same name.
bool makeDirectory(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0755) == 0) return true;
  error = failure("cannot make " + path);
  return false;
}

// readdir promises no order, so the smallest name is kept to make the choice repeatable. Names
// compare as text: "udc.10" comes before "udc.2". The result is empty when the directory cannot be
// opened or lists no controller.
std::string firstController() {
  std::string first;
  DIR* directory = opendir("/sys/class/udc");
  if (directory == nullptr) return first;
  while (dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && (first.empty() || name < first)) first = name;
  }
  closedir(directory);
  return first;
}

}  // namespace

int ConfigfsGadget::create(const GadgetSettings& settings, const std::string& mountPoint,
                           std::string& error) {
  remove();
  const std::string gadgets = settings.configfs + "/usb_gadget";
  base_ = gadgets + "/" + settings.name;
  function_ = "ffs." + settings.name;
  if (access(gadgets.c_str(), F_OK) != 0) {
    error = gadgets + " is missing: load libcomposite and mount configfs on " + settings.configfs;
    base_.clear();
    return -1;
  }
  if (!makeDirectory(base_, error)) {
    // A set base_ tells remove() that there is something to undo. It is cleared here so that a
    // later remove() leaves alone a directory this object did not make.
    base_.clear();
    return -1;
  }
  const std::string config = base_ + "/configs/c.1";
  // The chain stops at the first step that fails, with that step's reason in error. Each directory
  // is made before the attributes written inside it.
  const bool ok =
      writeAttribute(base_ + "/idVendor", hex4(settings.vendorId), error) &&
      writeAttribute(base_ + "/idProduct", hex4(settings.productId), error) &&
      writeAttribute(base_ + "/bcdDevice", "0x0100", error) &&
      writeAttribute(base_ + "/bcdUSB", "0x0200", error) &&
      makeDirectory(base_ + "/strings/0x409", error) &&
      writeAttribute(base_ + "/strings/0x409/manufacturer", settings.manufacturer, error) &&
      writeAttribute(base_ + "/strings/0x409/product", settings.product, error) &&
      writeAttribute(base_ + "/strings/0x409/serialnumber", settings.serial, error) &&
      makeDirectory(base_ + "/functions/" + function_, error) &&
      makeDirectory(config, error) && makeDirectory(config + "/strings/0x409", error) &&
      writeAttribute(config + "/strings/0x409/configuration", "Styx", error);
  if (!ok) {
    // remove() reports through its own string, so error still holds the first cause.
    remove();
    return -1;
  }
  // Linking the function into the configuration makes it part of it; both directories must exist
  // by now.
  if (symlink((base_ + "/functions/" + function_).c_str(), (config + "/" + function_).c_str()) != 0) {
    error = failure("cannot link " + function_ + " into " + config);
    remove();
    return -1;
  }
  linked_ = true;
  mountPoint_ = mountPoint;
  mkdir(mountPoint_.c_str(), 0755);  // an existing one serves as well
  // The mount source has to be the function's instance name, the part after "ffs.": the function
  // ffs.wicket is mounted as "wicket".
  if (mount(settings.name.c_str(), mountPoint_.c_str(), "functionfs", 0, nullptr) != 0) {
    error = failure("cannot mount FunctionFS " + settings.name + " on " + mountPoint_ +
                    " (is usb_f_fs loaded?)");
    remove();
    return -1;
  }
  mounted_ = true;
  return 0;
}

int ConfigfsGadget::bind(const std::string& udc, std::string& error) {
  const std::string chosen = udc.empty() ? firstController() : udc;
  if (chosen.empty()) {
    error = "no USB device controller in /sys/class/udc";
    return -1;
  }
  if (!writeAttribute(base_ + "/UDC", chosen, error)) return -1;
  // Set only once the kernel has taken the name, so a failed bind leaves unbind() nothing to do.
  udc_ = chosen;
  return 0;
}

void ConfigfsGadget::unbind() {
  if (udc_.empty()) return;
  std::string ignored;
  // The kernel strips the newline and reads an empty name as unbinding. An empty string would not
  // do, since stdio would then write nothing at all.
  writeAttribute(base_ + "/UDC", "\n", ignored);
  udc_.clear();
}

// Undoes create in reverse; a step that was never made fails harmlessly.
std::string ConfigfsGadget::remove() {
  if (base_.empty()) return "";
  std::string error;
  // The function is taken off the controller before its parts go. Later steps run even if one
  // fails, and the first failure is the one returned.
  unbind();
  if (mounted_ && umount(mountPoint_.c_str()) != 0) error = failure("cannot unmount " + mountPoint_);
  mounted_ = false;
  const std::string config = base_ + "/configs/c.1";
  const std::string link = config + "/" + function_;
  if (linked_ && unlink(link.c_str()) != 0 && error.empty()) error = failure("cannot remove " + link);
  linked_ = false;
  // Children come before their parents, as rmdir needs; the link is already gone, since it would
  // hold both the configuration and the function. ENOENT is passed over because create may have
  // stopped halfway. Attribute files vanish with their directories.
  for (const std::string& directory :
       {config + "/strings/0x409", config, base_ + "/functions/" + function_,
        base_ + "/strings/0x409", base_}) {
    if (rmdir(directory.c_str()) != 0 && errno != ENOENT && error.empty()) {
      error = failure("cannot remove " + directory);
    }
  }
  base_.clear();
  return error;
}

}  // namespace gadget
