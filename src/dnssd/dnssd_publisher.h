// What every DNS-SD backend offers, free of any one library's types: a
// publisher that advertises one service, a browse session that reports
// resolved instances, and the diagnostics and name rules they share.
//
// A publisher advertises one service until it is destroyed; destroying it
// withdraws the service (goodbye packets). Its events are delivered from the
// loop it runs on; a handler must not destroy the publisher from inside the
// event (post the destruction to the loop instead).

#ifndef QM_DNSSD_DNSSD_PUBLISHER_H_
#define QM_DNSSD_DNSSD_PUBLISHER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "dnssd/dnssd_browse.h"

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

// Writes one diagnostic line (with "dnssd: " in front) to standard error.
void note(const std::string& line);

// A name DNS-SD can carry: well-formed UTF-8 (ill-formed bytes become
// U+FFFD), no control characters (each of U+0000-U+001F, U+007F-U+009F
// becomes a space), at most 63 bytes, cut at a user-perceived character
// boundary; an empty name becomes `fallback` (the host name). Every backend
// publishes the name this gives (through chooseServiceName).
std::string normaliseServiceName(const std::string& name, const std::string& fallback);

// The instance name an advertiser publishes when `name` is asked for:
// normaliseServiceName(name, host), with a note when that is not `name`
// itself (none given, or one DNS-SD cannot carry; the note shows the given
// name's control characters as escapes such as \t, so it stays one line).
std::string chooseServiceName(const std::string& name, const std::string& host);

}  // namespace qm::dnssd

#endif  // QM_DNSSD_DNSSD_PUBLISHER_H_
