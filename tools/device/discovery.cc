// Receiver discovery for quillmarsh-device; see discovery.h.

#include "tools/device/discovery.h"

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <map>

#include "dnssd/dnssd_browse.h"

namespace qm::device {
namespace {

// The cast drops any fraction of a millisecond: 1.5 gives 1500 ms, 0.0004 gives 0.
std::chrono::milliseconds toMillis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// Uses the error-code form of make_address, so text that is not a numeric address gives an empty
// result instead of an exception.
std::optional<asio::ip::tcp::endpoint> endpointOf(const dnssd::FoundService& s) {
  std::error_code ec;
  asio::ip::address address = asio::ip::make_address(s.address, ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(address, s.port);
}

}  // namespace

std::optional<std::vector<std::string>> listReceivers(double seconds, std::string& error) {
  asio::io_context io;
  // Keyed by instance name, which sorts the output and lets a later resolution of the same name
  // replace the earlier address.
  std::map<std::string, std::string> found;
  std::string failure;
  dnssd::Browser::Handlers handlers;
  handlers.resolved = [&found](const dnssd::FoundService& s) {
    // A colon occurs only in IPv6 addresses; without the brackets the port could not be told from
    // the address.
    std::string host = s.address.find(':') != std::string::npos ? "[" + s.address + "]" : s.address;
    found[s.name] = host + ":" + std::to_string(s.port);
  };
  handlers.removed = [&found](const std::string& name) { found.erase(name); };
  // Stops the loop at once, so a failure does not wait for the deadline.
  handlers.failed = [&failure, &io](const std::string& e) {
    failure = e;
    io.stop();
  };
  auto browser = dnssd::startBrowser(io, kServiceType, std::move(handlers), &error);
  if (!browser) return std::nullopt;
  asio::steady_timer deadline(io, toMillis(seconds));
  deadline.async_wait([&io](const std::error_code&) { io.stop(); });
  io.run();
  browser.reset();
  // A failure discards whatever was found before it.
  if (!failure.empty()) {
    error = "browsing failed: " + failure;
    return std::nullopt;
  }
  std::vector<std::string> lines;
  for (const auto& [name, where] : found) lines.push_back(name + "\t" + where);
  return lines;
}

std::optional<asio::ip::tcp::endpoint> discoverReceiver(const std::string& name, double seconds,
                                                        std::string& error) {
  std::string why;
  auto found = dnssd::resolveOnce(kServiceType, name, toMillis(seconds), &why);
  if (!found) {
    // For the name Studio and 2.5 seconds the message reads "no receiver named 'Studio' found by
    // DNS-SD within 2.5 s", with the backend's reason in brackets if it gave one.
    std::string what = name.empty() ? std::string("no receiver") : "no receiver named '" + name + "'";
    char within[32];
    std::snprintf(within, sizeof within, " within %g s", seconds);
    error = what + " found by DNS-SD" + within +
            (why.empty() ? "" : " (" + why + ")");
    return std::nullopt;
  }
  auto endpoint = endpointOf(*found);
  if (!endpoint) error = "DNS-SD gave an unusable address '" + found->address + "'";
  return endpoint;
}

}  // namespace qm::device
