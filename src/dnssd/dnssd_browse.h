// Finding DNS-SD services of one type on the local network, as a capture
// device finds receivers: browse, then resolve each instance to a host
// address and port. Runs on the caller's event loop with no thread of its
// own, through the same backends as the advertiser: the system's mDNS daemon
// when it answers on the bus, else an mDNS stack embedded in the process
// (which publishes nothing of its own). A daemon lost while browsing is
// replaced by the embedded stack; instances already reported are reported
// again as the new stack finds them.

#ifndef QM_DNSSD_DNSSD_BROWSE_H_
#define QM_DNSSD_DNSSD_BROWSE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio {
class io_context;
}

namespace qm::dnssd {

// One resolved instance.
struct FoundService {
  std::string name;      // instance name, e.g. "Studio Mac"
  std::string type;      // e.g. "_quillmarsh._tcp"
  std::string domain;    // e.g. "local"
  std::string hostName;  // e.g. "studio.local"
  std::string address;   // numeric IPv4 or IPv6 address (IPv6 link-local
                         // addresses carry "%<interface index>")
  uint16_t port = 0;
  int interfaceIndex = -1;
};

class Browser {
 public:
  struct Handlers {
    // An instance was resolved. Called on the loop, once per interface and
    // protocol it was seen on, and again when it comes back after a removal
    // or after a backend switch; a port change under a standing record is
    // not followed.
    std::function<void(const FoundService&)> resolved;
    // An instance named `name` went away (goodbye or expiry).
    std::function<void(const std::string& name)> removed;
    // Browsing stopped for good; the text says why.
    std::function<void(const std::string& error)> failed;
  };

  // Stops browsing; no handler is called after destruction. Destroy it
  // before the io_context and on the loop's thread.
  virtual ~Browser() = default;

  // The backend in use: "daemon" or "embedded" (Avahi), "dns_sd" (the
  // dns_sd.h service) or "windows" (Windows' own DNS-SD API).
  virtual std::string backend() const = 0;
};

// Starts browsing for `type` on `io`. Returns nullptr and sets `*error` when
// no backend can browse at all. Handlers run only from `io`'s loop, never
// inside this call.
std::unique_ptr<Browser> startBrowser(asio::io_context& io,
                                      const std::string& type,
                                      Browser::Handlers handlers,
                                      std::string* error);

// Whether the mDNS libraries' own warnings and errors reach standard error
// (as "dnssd: mDNS stack: ..." lines); they do by default. Process-wide, as
// the libraries' log hook is. An embedded stack started beside another one
// on the same host (a browsing tool beside a receiver) warns about it at
// every start; a tool whose output is its findings turns these lines off
// unless asked to be verbose. The system's own notes ("dnssd: " lines of
// this library) are not affected.
void showLibraryMessages(bool shown);

// Convenience for tools: runs a private event loop until `name` (or, when
// `name` is empty, any instance) of `type` is resolved, or `timeout` passes.
std::optional<FoundService> resolveOnce(const std::string& type,
                                        const std::string& name,
                                        std::chrono::milliseconds timeout,
                                        std::string* error);

}  // namespace qm::dnssd

#endif  // QM_DNSSD_DNSSD_BROWSE_H_
