// For C++ callers (the Python module): a socket server whose connections
// share one device through a broker. The device is reached through
// connection handles; the conventions of vireo_c.h hold.
#pragma once

#include <functional>
#include <memory>

#include "binding/c/vireo_c_socket.h"
#include "serve/broker/broker.h"

// A connection handle shared with its maker, which deletes it when the
// last holder lets go.
using vireo_connection_ref = std::shared_ptr<vireo_connection>;
// Makes a new connection to the same device, or null (or throws) when it
// is not there (yet).
using vireo_reconnect = std::function<vireo_connection_ref()>;

// A server of the device behind connection, whose transport is the
// broker's from then on. reconnect may be empty: the device then stays
// gone once it goes.
vireo_socket_server* vireo_broker_socket_server_new(const char* address,
                                                    const vireo_socket_server_settings* settings,
                                                    vireo_connection_ref connection,
                                                    vireo_reconnect reconnect,
                                                    const broker::BrokerOptions& options) noexcept;

// The broker of a server made above; null for other servers.
std::shared_ptr<broker::Broker> vireo_socket_server_broker(vireo_socket_server* server) noexcept;
