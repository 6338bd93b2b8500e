// The two DNS-SD backends behind the advertiser and the browser: the
// system's mDNS daemon reached over the system bus (avahi-client), and an
// mDNS stack embedded in the process (avahi-core, linked privately so its
// symbols never meet the client library's).
//
// A publisher advertises one service until it is destroyed; destroying it
// withdraws the service (goodbye packets). Its events are delivered from the
// poll's loop; a handler must not destroy the publisher from inside the
// event (post the destruction to the loop instead).

#ifndef QM_RECEIVER_DNSSD_BACKEND_H_
#define QM_RECEIVER_DNSSD_BACKEND_H_

#include <avahi-common/address.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "receiver/dnssd_browse.h"
#include "receiver/dnssd_poll.h"

namespace qm::dnssd {

struct ServiceEntry {
  std::string name;  // a valid instance name (see normaliseServiceName)
  std::string type;
  uint16_t port = 0;
};

struct PublisherEvents {
  // The service is registered (probing done) under `name`; after a conflict
  // this is the alternative name.
  std::function<void(const std::string& name)> established;
  // Another service held the name; publishing again under `newName`.
  std::function<void(const std::string& oldName, const std::string& newName)> renamed;
  // This backend can no longer advertise. `lostDaemon` is true when the
  // daemon went away (the embedded stack can take over).
  std::function<void(const std::string& error, bool lostDaemon)> failed;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual std::string name() const = 0;
};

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

// Browsing backends; same contract as Browser, and `failed(error, lostDaemon)`.
struct BrowseEvents {
  std::function<void(const FoundService&)> resolved;
  std::function<void(const std::string& name)> removed;
  std::function<void(const std::string& error, bool lostDaemon)> failed;
};

class BrowseSession {
 public:
  virtual ~BrowseSession() = default;
};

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

// Writes one diagnostic line (with "dnssd: " in front) to standard error.
void note(const std::string& line);

// A name DNS-SD can carry: well-formed UTF-8 (ill-formed bytes become
// U+FFFD), at most 63 bytes, cut at a user-perceived character boundary;
// an empty name becomes `fallback` (the host name).
std::string normaliseServiceName(const std::string& name, const std::string& fallback);

}  // namespace qm::dnssd

#endif  // QM_RECEIVER_DNSSD_BACKEND_H_
