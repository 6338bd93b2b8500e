// The dns_sd.h backend (see dnssd_sd.h).
//
// Library callbacks run inside DNSServiceProcessResult, called from a watch
// on the loop. Nothing that deallocates a reference runs inside its own
// callback: such work is posted to the loop and carries a weak reference, so
// a publisher or browse session destroyed meanwhile is left alone.

#include "dnssd/dnssd_sd.h"

#include <algorithm>
#include <asio.hpp>
#include <cstring>
#include <map>

#include "dnssd/dnssd_sd_watch.h"
#include "platform/text.h"

#ifndef QM_DNSSD_SERVICE_NAME
// Must be a string literal, because it is joined to neighbouring literals in the messages below.
#define QM_DNSSD_SERVICE_NAME "the system's mDNS service"
#endif

namespace qm::dnssd {
namespace {

// A DNS label holds at most 63 bytes, so an instance name with its suffix must fit in that.
constexpr size_t kLabelMax = 63;
// Bounds the renaming when every alternative conflicts at once.
constexpr int kMaxImmediateConflicts = 100;

// Decides between waiting and giving up in PublisherCore::attempt: these codes lead to another try
// later, any other error ends the advertising.
bool serviceMissing(DNSServiceErrorType e) {
  // The compatibility library answers kDNSServiceErr_Unknown without a daemon.
  return e == kSdServiceNotRunning || e == kDNSServiceErr_Unknown;
}

// The API takes and gives ports as two bytes in network order (most
// significant first), whatever the host's byte order.
uint16_t toNetworkOrder(uint16_t port) {
  // Built by shifts, so it gives the same bytes on any host: 50123 is 0xC3CB and is laid out as
  // 0xC3, 0xCB.
  const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8),
                                  static_cast<unsigned char>(port & 0xff)};
  uint16_t out;
  std::memcpy(&out, bytes, sizeof out);
  return out;
}

// The inverse of toNetworkOrder: bytes 0xC3, 0xCB give 195 * 256 + 203 = 50123.
uint16_t fromNetworkOrder(uint16_t port) {
  unsigned char bytes[2];
  std::memcpy(bytes, &port, sizeof bytes);
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Turns the library's absolute names into the form reported to callers: "local." becomes "local".
// Null gives an empty string, and one dot at most is removed.
std::string withoutTrailingDot(const char* s) {
  std::string out = s ? s : "";
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------

struct PublisherCore : std::enable_shared_from_this<PublisherCore> {
  PublisherCore(asio::io_context& io, const SdApi& api, const ServiceEntry& service,
                PublisherEvents events, SdRetry retry)
      : io(io),
        api(api),
        service(service),
        events(std::move(events)),
        retry(retry),
        backoff(retry.first),
        timer(io) {}
  // The library holds a raw pointer to this object as its callback context, so the reference must
  // not outlive it.
  ~PublisherCore() { drop(); }

  asio::io_context& io;
  // Held by reference, so the table must outlive the core: even the destructor calls through it.
  const SdApi& api;
  ServiceEntry service;  // its name is the one in use
  PublisherEvents events;
  SdRetry retry;
  std::chrono::milliseconds backoff;
  asio::steady_timer timer;
  DNSServiceRef ref = nullptr;
  std::unique_ptr<SdWatch> watch;
  // Set when the owner is gone. Work already posted may still lock the core, and checks this
  // before it acts.
  bool stopped = false;
  bool failed = false;

  // Registers under the name in use, taking alternative names while the
  // service refuses them at once.
  DNSServiceErrorType registerNow() {
    // Each refusal renames the service and tries again, so "Studio" goes on to "Studio #2", then
    // "Studio #3". The name reached is kept in `service`, and later registrations start from it.
    for (int attempt = 0; attempt < kMaxImmediateConflicts; ++attempt) {
      DNSServiceRef r = nullptr;
      const DNSServiceErrorType e = api.registerService(
          &r, 0, kDNSServiceInterfaceIndexAny, service.name.c_str(), service.type.c_str(), nullptr,
          nullptr, toNetworkOrder(service.port), 0, nullptr, &PublisherCore::onRegister, this);
      if (e == kDNSServiceErr_NameConflict) {
        rename(alternativeServiceName(service.name));
        continue;
      }
      if (e != kDNSServiceErr_NoError) return e;
      // Stored only on success, so drop() never deallocates a reference from a refused call.
      ref = r;
      // The watch belongs to this core; a shared pointer in its handler would form a cycle and
      // keep the core alive for ever.
      std::weak_ptr<PublisherCore> weak = weak_from_this();
      watch = std::make_unique<SdWatch>(io, api, ref, [weak](DNSServiceErrorType err) {
        if (auto self = weak.lock()) self->lost(err);
      });
      return kDNSServiceErr_NoError;
    }
    return kDNSServiceErr_NameConflict;
  }

  static void DNSSD_API onRegister(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                   const char* name, const char*, const char*, void* context) {
    // Runs inside the library's processing of `ref`. Success is reported straight from here, while
    // every error is posted, because handling it deallocates `ref`.
    auto* self = static_cast<PublisherCore*>(context);
    if (self->stopped) return;
    // Success is reported with kDNSServiceFlagsAdd by Apple's service and
    // with no flags by the compatibility library: the error code decides.
    if (error == kDNSServiceErr_NoError) {
      // The service may have chosen another name itself (both rename
      // automatically when another host holds the name).
      if (name && *name && self->service.name != name) self->rename(name);
      // Comes after the rename, so the handler gets the name really registered. A registration
      // renewed after a loss reports this event again.
      if (self->events.established) self->events.established(self->service.name);
      return;
    }
    std::weak_ptr<PublisherCore> weak = self->weak_from_this();
    asio::post(self->io, [weak, error] {
      auto self = weak.lock();
      // The publisher may have been destroyed between the post and this call.
      if (!self || self->stopped) return;
      if (error == kDNSServiceErr_NameConflict) {
        // The conflicting registration is released first; attempt() then stores a new reference in
        // `ref`.
        self->drop();
        self->rename(alternativeServiceName(self->service.name));
        self->attempt();
      } else {
        self->lost(error);
      }
    });
  }

  // Changes the name before telling the handler, so that Publisher::name() already gives the new
  // one inside the event.
  void rename(const std::string& to) {
    const std::string from = service.name;
    service.name = to;
    if (events.renamed) events.renamed(from, to);
  }

  // Withdraws the registration, if there is one. The watch goes first because it waits on the
  // reference that is deallocated next. Clearing `ref` makes a second call harmless, as when
  // ~SdPublisher is followed by ~PublisherCore.
  void drop() {
    watch.reset();
    if (ref) api.deallocate(ref);
    ref = nullptr;
  }

  // The registration ended without being withdrawn: register again when the
  // service is back.
  void lost(DNSServiceErrorType error) {
    if (stopped) return;
    drop();
    note("the mDNS service (" QM_DNSSD_SERVICE_NAME ") went away (DNS-SD error " +
         std::to_string(error) + "); registering again when it is back");
    // Each loss starts again from the shortest wait, however long the previous outage had
    // stretched it.
    backoff = retry.first;
    scheduleRetry();
  }

  // Waits the current delay and doubles the next one up to `retry.last`: with a first delay of 1 s
  // and a last of 5 s, the waits would be 1, 2, 4, 5, 5 s.
  void scheduleRetry() {
    timer.expires_after(backoff);
    backoff = std::min(backoff * 2, retry.last);
    timer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
      auto self = weak.lock();
      // A cancelled wait arrives with an error code and must not register again.
      if (!ec && self && !self->stopped) self->attempt();
    });
  }

  // A missing service keeps the retries going without limit or event; any other error is final and
  // reaches the `failed` handler.
  void attempt() {
    const DNSServiceErrorType e = registerNow();
    if (e == kDNSServiceErr_NoError) return;
    if (serviceMissing(e)) return scheduleRetry();
    fail(e);
  }

  // Passes false for `lostDaemon`, since the loss of the service is handled here by registering
  // again.
  void fail(DNSServiceErrorType error) {
    if (failed) return;
    failed = true;
    if (events.failed) events.failed("DNS-SD service: " + sdErrorText(error), false);
  }
};

// The owner's handle on the core. Its destructor does the withdrawal itself rather than leave it
// to ~PublisherCore, because a handler in progress may hold the core a little longer.
class SdPublisher : public Publisher {
 public:
  explicit SdPublisher(std::shared_ptr<PublisherCore> core) : core_(std::move(core)) {}
  ~SdPublisher() override {
    core_->stopped = true;
    core_->timer.cancel();
    core_->drop();  // withdraws the service
  }
  std::string name() const override { return core_->service.name; }

 private:
  std::shared_ptr<PublisherCore> core_;
};

// ---------------------------------------------------------------------------

struct BrowseCore;

// One instance being resolved: first its host and port, then the host's
// IPv4 address on the interface it was seen on.
struct Lookup {
  // A plain pointer is enough: the core owns its lookups and ends them all in its destructor.
  BrowseCore* core;
  FoundService found;
  DNSServiceRef ref = nullptr;
  std::unique_ptr<SdWatch> watch;
};

struct BrowseCore : std::enable_shared_from_this<BrowseCore> {
  BrowseCore(asio::io_context& io, const SdApi& api, BrowseEvents events)
      : io(io), api(api), events(std::move(events)) {}
  // Ends the lookups before the browse itself; each reference loses its watch before it is
  // deallocated.
  ~BrowseCore() {
    while (!lookups.empty()) endLookup(lookups.begin()->first);
    watch.reset();
    if (ref) api.deallocate(ref);
  }

  asio::io_context& io;
  const SdApi& api;
  BrowseEvents events;
  DNSServiceRef ref = nullptr;
  std::unique_ptr<SdWatch> watch;
  // Keyed by the address that the library also gets as callback context. Posted work carries that
  // address and must find it here before using it, since the lookup may have ended meanwhile.
  std::map<Lookup*, std::unique_ptr<Lookup>> lookups;
  bool stopped = false;

  std::weak_ptr<BrowseCore> weak() { return weak_from_this(); }

  // Runs `fn` on the loop later, unless the session is gone by then.
  template <typename Fn>
  void later(Fn fn) {
    asio::post(io, [weak = weak(), fn = std::move(fn)]() mutable {
      auto self = weak.lock();
      if (self && !self->stopped) fn(*self);
    });
  }

  // Used for the browse and for every lookup, so an error on any one connection fails the whole
  // session. It relies on weak_from_this, so the core must already be owned by a shared pointer.
  std::unique_ptr<SdWatch> watchFor(DNSServiceRef r) {
    return std::make_unique<SdWatch>(io, api, r, [weak = weak()](DNSServiceErrorType e) {
      auto self = weak.lock();
      if (self) self->fail(e);
    });
  }

  void fail(DNSServiceErrorType e) {
    if (stopped) return;
    // Set before posting, so a session fails once at most and whatever later() has queued is
    // dropped.
    stopped = true;
    if (events.failed) {
      auto failed = events.failed;
      asio::post(io, [failed, e] { failed("DNS-SD service: " + sdErrorText(e), false); });
    }
  }

  // Copies what it needs, as the library's strings last only for the callback, and leaves the work
  // to later(). An Add starts a lookup; without that flag the instance is gone.
  static void DNSSD_API onBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t iface,
                                 DNSServiceErrorType error, const char* name, const char* type,
                                 const char* domain, void* context) {
    auto* self = static_cast<BrowseCore*>(context);
    if (self->stopped) return;
    if (error != kDNSServiceErr_NoError) return self->fail(error);
    FoundService f;
    f.name = name ? name : "";
    f.type = withoutTrailingDot(type);
    f.domain = withoutTrailingDot(domain);
    f.interfaceIndex = static_cast<int>(iface);
    if (!(flags & kDNSServiceFlagsAdd)) {
      self->later([f](BrowseCore& s) {
        for (auto it = s.lookups.begin(); it != s.lookups.end();) {
          // endLookup erases the element, which would invalidate `it`, so the next position is
          // taken first.
          auto next = std::next(it);
          if (it->second->found.name == f.name) s.endLookup(it->first);
          it = next;
        }
        if (s.events.removed) s.events.removed(f.name);
      });
      return;
    }
    // Resolving gets type and domain exactly as the library gave them, with any trailing dot; the
    // copies in `f` are trimmed for the caller.
    std::string t = type ? type : "", d = domain ? domain : "";
    self->later([f, t, d](BrowseCore& s) { s.resolve(f, t, d); });
  }

  // Starts the first step for one instance, on the interface it was seen on. The path goes on
  // through onResolve, queryAddress and onAddress, and the instance is reported only at its end.
  void resolve(const FoundService& f, const std::string& type, const std::string& domain) {
    auto lookup = std::make_unique<Lookup>();
    lookup->core = this;
    lookup->found = f;
    const DNSServiceErrorType e =
        api.resolve(&lookup->ref, 0, static_cast<uint32_t>(f.interfaceIndex), f.name.c_str(),
                    type.c_str(), domain.c_str(), &BrowseCore::onResolve, lookup.get());
    if (e != kDNSServiceErr_NoError) return;  // this instance stays unresolved
    lookup->watch = watchFor(lookup->ref);
    // Taken before the move: the order in which the arguments of emplace are evaluated is not
    // fixed.
    Lookup* key = lookup.get();
    lookups.emplace(key, std::move(lookup));
  }

  // Does nothing for a key that is no longer in the map, so posted work may call it with an old
  // address.
  void endLookup(Lookup* key) {
    auto it = lookups.find(key);
    if (it == lookups.end()) return;
    it->second->watch.reset();
    if (it->second->ref) api.deallocate(it->second->ref);
    lookups.erase(it);
  }

  static void DNSSD_API onResolve(DNSServiceRef, DNSServiceFlags, uint32_t,
                                  DNSServiceErrorType error, const char*, const char* host,
                                  uint16_t portNetworkOrder, uint16_t, const unsigned char*,
                                  void* context) {
    // The lookup's own reference is being processed here, so both outcomes are posted: each of
    // them deallocates it.
    auto* lookup = static_cast<Lookup*>(context);
    BrowseCore* self = lookup->core;
    if (error != kDNSServiceErr_NoError) {
      self->later([lookup](BrowseCore& s) { s.endLookup(lookup); });
      return;
    }
    const std::string hostName = host ? host : "";
    const uint16_t port = fromNetworkOrder(portNetworkOrder);
    self->later(
        [lookup, hostName, port](BrowseCore& s) { s.queryAddress(lookup, hostName, port); });
  }

  // Replaces the resolve reference by an address query in the same Lookup. The query uses `host`
  // untrimmed, while the reported host name loses its trailing dot.
  void queryAddress(Lookup* key, const std::string& host, uint16_t port) {
    if (!lookups.count(key)) return;
    key->watch.reset();
    api.deallocate(key->ref);
    key->ref = nullptr;
    key->found.hostName = withoutTrailingDot(host.c_str());
    key->found.port = port;
    const DNSServiceErrorType e = api.queryRecord(
        &key->ref, 0, static_cast<uint32_t>(key->found.interfaceIndex), host.c_str(),
        kDNSServiceType_A, kDNSServiceClass_IN, &BrowseCore::onAddress, key);
    if (e != kDNSServiceErr_NoError) {
      // Cleared so that endLookup does not deallocate what a failed call may have left there.
      key->ref = nullptr;
      return endLookup(key);
    }
    key->watch = watchFor(key->ref);
  }

  static void DNSSD_API onAddress(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                  DNSServiceErrorType error, const char*, uint16_t rrtype, uint16_t,
                                  uint16_t rdlen, const void* rdata, uint32_t, void* context) {
    auto* lookup = static_cast<Lookup*>(context);
    BrowseCore* self = lookup->core;
    // Anything but a newly added IPv4 address of four bytes is passed over, and the lookup goes on
    // waiting.
    if (error != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) ||
        rrtype != kDNSServiceType_A || rdlen != 4 || !rdata)
      return;
    const auto* a = static_cast<const unsigned char*>(rdata);
    FoundService f = lookup->found;
    f.address = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) +
                "." + std::to_string(a[3]);
    self->later([lookup, f](BrowseCore& s) {
      // Several addresses may be queued before the first is handled; the first ends the lookup and
      // the others stop here.
      if (!s.lookups.count(lookup)) return;  // already reported
      // Frees `lookup`, which is why the event is given the copy `f`.
      s.endLookup(lookup);
      if (s.events.resolved) s.events.resolved(f);
    });
  }
};

class SdBrowse : public BrowseSession {
 public:
  explicit SdBrowse(std::shared_ptr<BrowseCore> core) : core_(std::move(core)) {}
  // Only marks the core: posted work then does nothing, and the references go with the last owner.
  // An event handler may destroy the session, as later() holds the core until the handler returns.
  ~SdBrowse() override { core_->stopped = true; }

 private:
  std::shared_ptr<BrowseCore> core_;
};

}  // namespace

// Counts up an existing " #n" ending or starts at 2: "Studio" gives "Studio #2", and "Studio #9"
// gives "Studio #10". An ending without digits, such as "Studio #", counts as part of the name and
// gives "Studio # #2".
std::string alternativeServiceName(const std::string& name) {
  std::string base = name;
  unsigned long n = 1;
  const size_t hash = name.rfind(" #");
  if (hash != std::string::npos && hash + 2 < name.size() &&
      name.find_first_not_of("0123456789", hash + 2) == std::string::npos &&
      name.size() - hash - 2 < 9) {
    base = name.substr(0, hash);
    n = std::stoul(name.substr(hash + 2));
  }
  const std::string suffix = " #" + std::to_string(n + 1);
  // Only the base is shortened, never the number: a base of 63 bytes with " #2" has 60 bytes left,
  // and characterStart picks the cut so as not to split a character.
  if (base.size() + suffix.size() > kLabelMax) {
    base.resize(text::characterStart(base, kLabelMax - suffix.size()));
  }
  return base + suffix;
}

std::string sdErrorText(DNSServiceErrorType error) {
  const std::string code = "DNS-SD error " + std::to_string(error);
  switch (error) {
    // The same two codes as in serviceMissing; keep them in step.
    case kSdServiceNotRunning:
    case kDNSServiceErr_Unknown:
      return "the mDNS service (" QM_DNSSD_SERVICE_NAME ") is not running (" + code + ")";
    case kDNSServiceErr_NameConflict:
      return "every alternative name is taken (" + code + ")";
    case kDNSServiceErr_BadParam:
      return "the service refused the parameters (" + code + ")";
    default:
      return code;
  }
}

// The first registration is made at once and is not retried: even a missing service gives null and
// an error text, so the caller can choose another way. Retries begin only after a registration has
// been accepted. `renamed` may be called before this returns.
std::unique_ptr<Publisher> startSdPublisher(asio::io_context& io, const SdApi& api,
                                            const ServiceEntry& service, PublisherEvents events,
                                            std::string* error, SdRetry retry) {
  auto core = std::make_shared<PublisherCore>(io, api, service, std::move(events), retry);
  const DNSServiceErrorType e = core->registerNow();
  if (e != kDNSServiceErr_NoError) {
    if (error) *error = sdErrorText(e);
    core->stopped = true;
    return nullptr;
  }
  return std::make_unique<SdPublisher>(std::move(core));
}

std::unique_ptr<BrowseSession> startSdBrowse(asio::io_context& io, const SdApi& api,
                                             const std::string& type, BrowseEvents events,
                                             std::string* error) {
  auto core = std::make_shared<BrowseCore>(io, api, std::move(events));
  const DNSServiceErrorType e =
      api.browse(&core->ref, 0, kDNSServiceInterfaceIndexAny, type.c_str(), nullptr,
                 &BrowseCore::onBrowse, core.get());
  if (e != kDNSServiceErr_NoError) {
    // The destructor of `core` runs on return and would otherwise deallocate a reference that was
    // never set up.
    core->ref = nullptr;
    if (error) *error = sdErrorText(e);
    return nullptr;
  }
  core->watch = core->watchFor(core->ref);
  return std::make_unique<SdBrowse>(std::move(core));
}

}  // namespace qm::dnssd
