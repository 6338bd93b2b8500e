// Discovery for builds without a DNS-SD browser: every call says so, and the
// receiver has to be named by --host and --port.

#include "tools/device/discovery.h"

namespace qm::device {

namespace {
constexpr const char* kNoBrowser =
    "DNS-SD browsing is not available in this build; give --host and --port";
}

std::optional<std::vector<std::string>> listReceivers(asio::io_context&, double, std::string& error) {
  error = kNoBrowser;
  return std::nullopt;
}

std::optional<asio::ip::tcp::endpoint> discoverReceiver(asio::io_context&, const std::string&,
                                                        double, std::string& error) {
  error = kNoBrowser;
  return std::nullopt;
}

}  // namespace qm::device
