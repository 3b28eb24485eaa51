// For C++ callers that serve devices of their own (a binding's devices):
// the connection and socket server handles of the C-callable interface over
// such a device. The conventions of vireo_c.h hold.
#pragma once

#include <memory>

#include "binding/c/vireo_c_socket.h"
#include "transport/device_source.h"

// A connection to device served in this process; each connection builds a
// tree of its own.
vireo_connection* vireo_device_connection_new(std::shared_ptr<DeviceSource> device) noexcept;

// vireo_socket_server_open serving device to every connection (null: the
// test device). With several loops its handlers run on several threads.
vireo_socket_server* vireo_device_socket_server_new(const char* address,
                                                    const vireo_socket_server_settings* settings,
                                                    std::shared_ptr<DeviceSource> device) noexcept;
