// Finding receivers by DNS-SD from the device side: browse for the
// receiver's service type and resolve an instance to an address and port.

#ifndef QM_TOOLS_DEVICE_DISCOVERY_H_
#define QM_TOOLS_DEVICE_DISCOVERY_H_

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qm::device {

// One line per receiver found within `seconds`: instance name, a TAB, then
// host:port. Nothing (with `error`) when browsing is impossible.
std::optional<std::vector<std::string>> listReceivers(asio::io_context& io, double seconds,
                                                      std::string& error);

// The address of instance `name` (any instance when empty; the first one
// resolved when there are several), waiting at most `seconds`.
std::optional<asio::ip::tcp::endpoint> discoverReceiver(asio::io_context& io,
                                                        const std::string& name, double seconds,
                                                        std::string& error);

}  // namespace qm::device

#endif  // QM_TOOLS_DEVICE_DISCOVERY_H_
