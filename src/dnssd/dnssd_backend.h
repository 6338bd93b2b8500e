// The two DNS-SD backends behind the advertiser and the browser: the
// system's mDNS daemon reached over the system bus (avahi-client), and an
// mDNS stack embedded in the process (avahi-core, linked privately so its
// symbols never meet the client library's).
//
// The backend-neutral contract is in dnssd_publisher.h.

#ifndef QM_DNSSD_DNSSD_BACKEND_H_
#define QM_DNSSD_DNSSD_BACKEND_H_

#include <avahi-common/address.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dnssd/dnssd_browse.h"
#include "dnssd/dnssd_poll.h"
#include "dnssd/dnssd_publisher.h"

namespace qm::dnssd {

// True when an mDNS daemon answers on the system bus within `bound`. Never
// blocks longer than about `bound` (a hung daemon or bus is a "no").
bool daemonAnswers(std::chrono::milliseconds bound);

// Registers through the daemon. Returns nullptr and sets `*error` when the
// daemon cannot be reached.
std::unique_ptr<Publisher> startDaemonPublisher(AsioPoll& poll, const ServiceEntry& service,
                                                PublisherEvents events, std::string* error);

// Starts the embedded stack under the system's host name and registers
// through it. Returns nullptr and sets `*error` when the stack cannot run
// (e.g. the mDNS port is held exclusively by another program).
std::unique_ptr<Publisher> startEmbeddedPublisher(AsioPoll& poll, const ServiceEntry& service,
                                                  PublisherEvents events, std::string* error);

std::unique_ptr<BrowseSession> startDaemonBrowse(AsioPoll& poll, const std::string& type,
                                                 BrowseEvents events, std::string* error);
std::unique_ptr<BrowseSession> startEmbeddedBrowse(AsioPoll& poll, const std::string& type,
                                                   BrowseEvents events, std::string* error);

// A resolved instance as the browser reports it; IPv6 link-local addresses
// get the interface as their scope.
FoundService makeFound(int interfaceIndex, const char* name, const char* type,
                       const char* domain, const char* hostName, const AvahiAddress& address,
                       uint16_t port);

// Routes the mDNS libraries' own warnings and errors to standard error with a
// prefix, never to standard output. Idempotent; process-wide.
void routeLibraryLogging();

}  // namespace qm::dnssd

#endif  // QM_DNSSD_DNSSD_BACKEND_H_
