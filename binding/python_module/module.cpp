// The compiled half of the wicket package. Every type calls the C-callable
// interface only; the package's __init__ gives them their public names.
#include "binding/python_module/device.h"
#include "binding/python_module/mount.h"
#include "binding/python_module/objects.h"
#include "binding/python_module/serial.h"
#include "binding/python_module/sockets.h"

NB_MODULE(_wicket, m) {
  m.doc() = "Types of the wicket package; import them from wicket.";
  wicket::defineConnections(m);
  wicket::defineClient(m);
  wicket::defineFile(m);
  wicket::defineListings(m);
  wicket::defineCancelling(m);
  wicket::defineSockets(m);
  wicket::defineSerial(m);
  wicket::installSignalCheck();
  wicket::BytesBuffer::threadRoom();
  wicket::defineDevice(m);
  wicket::defineMount(m);
#ifdef WICKET_GADGET
  wicket::defineGadget(m);
#endif
  m.def("_last_error", &wicket::lastError,
        "(message, code) of the calling thread's last error, as StyxError reads it.");
}
