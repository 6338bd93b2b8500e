// Finding receivers by DNS-SD from the device side: browse for the
// receiver's service type and resolve instances to an address and port,
// through the receiver's own DNS-SD backends (daemon or embedded stack).
// Each call runs a private event loop for a bounded time.

#ifndef QM_TOOLS_DEVICE_DISCOVERY_H_
#define QM_TOOLS_DEVICE_DISCOVERY_H_

#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace qm::device {

// One line per receiver resolved within `seconds`, sorted: the instance
// name, a TAB, then address:port (an IPv6 address in brackets). Nothing,
// with `error` set, when no backend can browse.
std::optional<std::vector<std::string>> listReceivers(double seconds, std::string& error);

// The address of instance `name` (any instance when empty), waiting at most
// `seconds` for it to resolve.
std::optional<asio::ip::tcp::endpoint> discoverReceiver(const std::string& name, double seconds,
                                                        std::string& error);

}  // namespace qm::device

#endif  // QM_TOOLS_DEVICE_DISCOVERY_H_
