// The compiled half of the wicket package. Every type calls the C-callable
// interface only; the package's __init__ gives them their public names.
#include "binding/python_module/types.h"

NB_MODULE(_wicket, m) {
  m.doc() = "Types of the wicket package; import them from wicket.";
  wicket::defineConnection(m);
  wicket::defineConnectionTap(m);
  wicket::defineLocalConnection(m);
  wicket::defineUSBConnection(m);
  wicket::defineClient(m);
  wicket::defineFile(m);
  wicket::defineDirectory(m);
  wicket::defineDirent(m);
  wicket::defineSocketConnection(m);
  wicket::defineServer(m);
  wicket::defineSerialConnection(m);
  wicket::defineCancelling(m);
  wicket::installSignalCheck();
  wicket::BytesBuffer::threadRoom();
  wicket::watchFinalizing();
  wicket::defineDevice(m);
  wicket::defineMount(m);
  wicket::defineSignedMethod(m);
#ifdef WICKET_GADGET
  wicket::defineGadgetServer(m);
#endif
  m.def("_last_error", &wicket::lastError,
        "(message, code) of the calling thread's last error, as StyxError reads it.");
}
