// A DNS-SD backend over the dns_sd.h API: the system's own service on macOS
// (and on Windows with the common mDNS service installed), and on Linux the
// compatibility library over the mDNS daemon. Every call goes through an
// SdApi table; every result is processed on the caller's event loop.
//
// The publisher registers the service and keeps it registered: an immediate
// name conflict (the compatibility library's) or a conflict reported later
// takes the next alternative name ("Name #2", ...); a name the service chose
// itself (automatic renaming) is reported as a rename. When the service goes
// away while the publisher runs, it says so on standard error and registers
// again, with a bounded back-off, once the service is back. Destroying the
// publisher deallocates the registration, which withdraws the service.

#ifndef QM_DNSSD_DNSSD_SD_H_
#define QM_DNSSD_DNSSD_SD_H_

#include <chrono>
#include <memory>
#include <string>

#include "dnssd/dnssd_publisher.h"
#include "dnssd/dnssd_sd_api.h"

namespace asio {
class io_context;
}

namespace qm::dnssd {

// kDNSServiceErr_ServiceNotRunning; older headers (Linux's compatibility
// library) lack the name.
constexpr DNSServiceErrorType kSdServiceNotRunning = -65563;

// Delays between attempts to register again after the service went away:
// doubling from the first to the last.
struct SdRetry {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds last{8000};
};

// Registers `service` (no domain, host or TXT record). Returns nullptr and
// sets `*error` when the service is not running or refuses the
// registration; events come only from the loop afterwards (a rename may be
// reported from inside this call).
std::unique_ptr<Publisher> startSdPublisher(asio::io_context& io, const SdApi& api,
                                            const ServiceEntry& service, PublisherEvents events,
                                            std::string* error, SdRetry retry = {});

// Browses `type` and resolves each instance found to an IPv4 address and a
// port. Events are posted to the loop, never delivered inside this call or
// inside a library call; `failed` means browsing stopped for good.
std::unique_ptr<BrowseSession> startSdBrowse(asio::io_context& io, const SdApi& api,
                                             const std::string& type, BrowseEvents events,
                                             std::string* error);

// "Name" -> "Name #2", "Name #2" -> "Name #3", kept within one DNS label.
std::string alternativeServiceName(const std::string& name);

// An error text naming the system service when it is missing.
std::string sdErrorText(DNSServiceErrorType error);

}  // namespace qm::dnssd

#endif  // QM_DNSSD_DNSSD_SD_H_
