#include "gadget/aio_port.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gadget {

namespace {

// A request of the largest size, read in whole packets of any speed.
constexpr size_t kReadBufferSize = kLargestMessage + 1024;

long ioSetup(unsigned events, aio_context_t* context) {
  return syscall(SYS_io_setup, events, context);
}
long ioDestroy(aio_context_t context) { return syscall(SYS_io_destroy, context); }
long ioSubmit(aio_context_t context, long count, iocb** blocks) {
  return syscall(SYS_io_submit, context, count, blocks);
}
long ioCancel(aio_context_t context, iocb* block, io_event* result) {
  return syscall(SYS_io_cancel, context, block, result);
}
long ioGetEvents(aio_context_t context, long least, long most, io_event* events,
                 timespec* timeout) {
  return syscall(SYS_io_getevents, context, least, most, events, timeout);
}

}  // namespace

AioEndpointPort::~AioEndpointPort() {
  // Destroying the context cancels what is in flight and waits for it, so
  // no transfer writes into freed memory.
  if (context_ != 0) ioDestroy(context_);
  if (eventFd_ >= 0) close(eventFd_);
}

int AioEndpointPort::open(std::string& error) {
  readBuffer_.resize(kReadBufferSize);
  eventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventFd_ < 0 || ioSetup(4, &context_) < 0) {
    const int code = errno;
    error = std::string("cannot set up asynchronous I/O: ") + std::strerror(code);
    return -code;
  }
  return 0;
}

uint16_t AioEndpointPort::packetSize() {
  usb_endpoint_descriptor descriptor{};
  if (ioctl(in_, FUNCTIONFS_ENDPOINT_DESC, &descriptor) < 0) return 0;
  return static_cast<uint16_t>(__le16_to_cpu(descriptor.wMaxPacketSize) & 0x7FF);
}

int AioEndpointPort::submit(iocb& block, bool& inFlight) {
  block.aio_flags = IOCB_FLAG_RESFD;
  block.aio_resfd = static_cast<uint32_t>(eventFd_);
  block.aio_data = reinterpret_cast<uintptr_t>(&block);
  iocb* blocks[] = {&block};
  if (ioSubmit(context_, 1, blocks) != 1) return -errno;
  inFlight = true;
  return 0;
}

int AioEndpointPort::submitRead(size_t length) {
  if (reading_) return -EBUSY;
  if (length > readBuffer_.size()) return -EMSGSIZE;
  readBlock_ = iocb{};
  readBlock_.aio_fildes = static_cast<uint32_t>(out_);
  readBlock_.aio_lio_opcode = IOCB_CMD_PREAD;
  readBlock_.aio_buf = reinterpret_cast<uintptr_t>(readBuffer_.data());
  readBlock_.aio_nbytes = length;
  return submit(readBlock_, reading_);
}

int AioEndpointPort::submitWrite(const uint8_t* data, size_t length) {
  if (writing_) return -EBUSY;
  writeBlock_ = iocb{};
  writeBlock_.aio_fildes = static_cast<uint32_t>(in_);
  writeBlock_.aio_lio_opcode = IOCB_CMD_PWRITE;
  writeBlock_.aio_buf = reinterpret_cast<uintptr_t>(data);
  writeBlock_.aio_nbytes = length;
  return submit(writeBlock_, writing_);
}

void AioEndpointPort::cancel() {
  io_event result{};
  // FunctionFS dequeues the transfer and finishes it with an error, which
  // reap then hands over like any other completion.
  if (reading_) ioCancel(context_, &readBlock_, &result);
  if (writing_) ioCancel(context_, &writeBlock_, &result);
}

void AioEndpointPort::reap(GadgetCarrier& carrier) {
  uint64_t count = 0;
  if (read(eventFd_, &count, sizeof count) < 0) return;
  io_event events[4];
  timespec none{0, 0};
  const long n = ioGetEvents(context_, 0, 4, events, &none);
  for (long i = 0; i < n; ++i) {
    // The carrier may start the next transfer in the same block from within.
    const long result = static_cast<long>(events[i].res);
    if (events[i].data == reinterpret_cast<uintptr_t>(&readBlock_)) {
      reading_ = false;
      carrier.readDone(result, readBuffer_.data());
    } else {
      writing_ = false;
      carrier.writeDone(result);
    }
  }
}

void AioEndpointPort::stallSetup(bool deviceToHost) {
  // An I/O against the direction of the control request stalls it.
  char none = 0;
  ssize_t ignored = deviceToHost ? read(ep0_, &none, 0) : write(ep0_, &none, 0);
  (void)ignored;
}

}  // namespace gadget
