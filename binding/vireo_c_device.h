// For C++ callers that serve devices of their own (a binding's devices):
// the connection and socket server handles of the C-callable interface over
// such a device. The conventions of vireo_c.h hold.
#pragma once

#include <memory>

#include "binding/vireo_c_socket.h"
#include "transport/device_source.h"

// A connection to device served in this process; each connection builds a
// tree of its own.
vireo_connection* vireo_device_connection_new(std::shared_ptr<DeviceSource> device) noexcept;

// vireo_socket_server_new serving device to every connection.
vireo_socket_server* vireo_device_socket_server_new(const char* address, int idle_timeout_ms,
                                                    int frame_timeout_ms,
                                                    std::shared_ptr<DeviceSource> device) noexcept;
