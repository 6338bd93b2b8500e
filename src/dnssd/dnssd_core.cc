// The embedded mDNS stack (avahi-core) as a publisher and as a browser.
//
// The stack is linked from a private copy of the static library in which the
// one symbol it shares with the client library is renamed, and whose symbols
// are kept out of the executable's dynamic table; so the two libraries never
// call into each other.
//
// The stack publishes only what this process asks for: no workstation, host
// info, domain or wide-area records, and no AAAA records on IPv4 sockets
// (those are link-local addresses without a scope, which peers fail to
// connect to). Host-name conflicts take the stack's standard alternative.

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <cstdio>
#include <optional>
#include <unistd.h>

#include "dnssd/dnssd_backend.h"
#include "dnssd/dnssd_registration.h"

namespace qm::dnssd {
namespace {

std::string errorText(int code) { return avahi_strerror(code); }

// Creates a server; `configure` adjusts the defaults. On failure returns null
// and sets `*error`.
template <class Configure>
AvahiServer* newServer(AsioPoll& poll, Configure configure, AvahiServerCallback callback,
                       void* userdata, std::string* error) {
  routeLibraryLogging();
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.publish_hinfo = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.enable_wide_area = 0;
  config.publish_aaaa_on_ipv4 = 0;
  configure(config);
  int code = 0;
  AvahiServer* server = avahi_server_new(poll.api(), &config, callback, userdata, &code);
  avahi_server_config_free(&config);
  if (!server && error) *error = "embedded mDNS stack: " + errorText(code);
  return server;
}

// ---------------------------------------------------------------------------

class CorePublisher : public GroupRegistration {
 public:
  CorePublisher(const ServiceEntry& service, PublisherEvents events)
      : GroupRegistration(service, std::move(events), "embedded mDNS stack", false) {}

  ~CorePublisher() override {
    // Freeing the server sends goodbye packets for every record it holds.
    if (group_) avahi_s_entry_group_free(group_);
    if (server_) avahi_server_free(server_);
  }

  bool start(AsioPoll& poll, std::string* error) {
    server_ = newServer(poll, [](AvahiServerConfig&) {}, onServerState, this, error);
    return server_ != nullptr;
  }

 private:
  static void onServerState(AvahiServer* server, AvahiServerState state, void* userdata) {
    auto* self = static_cast<CorePublisher*>(userdata);
    self->server_ = server;  // the first call comes before avahi_server_new returns
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        self->addService();
        break;
      case AVAHI_SERVER_COLLISION: {
        char* alt = avahi_alternative_host_name(avahi_server_get_host_name(server));
        note(std::string("host name taken; using \"") + alt + "\"");
        avahi_server_set_host_name(server, alt);
        avahi_free(alt);
        break;
      }
      case AVAHI_SERVER_REGISTERING:
        // The host name changes: the service is registered again once the
        // stack is running under its new name.
        if (self->group_) avahi_s_entry_group_reset(self->group_);
        break;
      case AVAHI_SERVER_FAILURE:
        self->fail(avahi_server_errno(server));
        break;
      case AVAHI_SERVER_INVALID:
        break;
    }
  }

  static void onGroup(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                      void* userdata) {
    auto* self = static_cast<CorePublisher*>(userdata);
    if (!self->group_ || group == self->group_) self->onGroupState(state);
  }

  bool ensureGroup() override {
    if (!group_) group_ = avahi_s_entry_group_new(server_, onGroup, this);
    return group_ != nullptr;
  }
  bool groupIsEmpty() override { return avahi_s_entry_group_is_empty(group_); }
  int addToGroup(const ServiceEntry& service) override {
    return avahi_server_add_service(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                    AvahiPublishFlags(0), service.name.c_str(), service.type.c_str(),
                                    nullptr, nullptr, service.port,
                                    static_cast<const char*>(nullptr));
  }
  int commitGroup() override { return avahi_s_entry_group_commit(group_); }
  void resetGroup() override { avahi_s_entry_group_reset(group_); }
  int lastError() override { return avahi_server_errno(server_); }

  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
};

// ---------------------------------------------------------------------------

class CoreBrowse : public BrowseSession {
 public:
  explicit CoreBrowse(BrowseEvents events) : events_(std::move(events)) {}

  ~CoreBrowse() override {
    for (AvahiSServiceResolver* r : resolvers_) avahi_s_service_resolver_free(r);
    if (browser_) avahi_s_service_browser_free(browser_);
    if (server_) avahi_server_free(server_);
  }

  bool start(AsioPoll& poll, const std::string& type, std::string* error) {
    char host[64];
    snprintf(host, sizeof host, "qm-browse-%ld", static_cast<long>(getpid()));
    server_ = newServer(
        poll,
        [&](AvahiServerConfig& c) {
          c.disable_publishing = 1;
          c.publish_addresses = 0;
          c.host_name = avahi_strdup(host);
        },
        nullptr, nullptr, error);
    if (!server_) return false;
    browser_ = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           type.c_str(), nullptr, AvahiLookupFlags(0),
                                           onBrowse, this);
    if (!browser_) {
      if (error) *error = "embedded mDNS stack: " + errorText(avahi_server_errno(server_));
      return false;
    }
    return true;
  }

 private:
  static void onBrowse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                       AvahiBrowserEvent event, const char* name, const char* type,
                       const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<CoreBrowse*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        AvahiSServiceResolver* r = avahi_s_service_resolver_new(
            self->server_, iface, proto, name, type, domain, proto, AvahiLookupFlags(0),
            onResolve, self);
        if (r) self->resolvers_.push_back(r);
        break;
      }
      case AVAHI_BROWSER_REMOVE:
        if (self->events_.removed) self->events_.removed(name);
        break;
      case AVAHI_BROWSER_FAILURE:
        if (self->events_.failed)
          self->events_.failed("embedded mDNS stack: " +
                                   errorText(avahi_server_errno(self->server_)),
                               false);
        break;
      default:
        break;
    }
  }

  static void onResolve(AvahiSServiceResolver* r, AvahiIfIndex iface, AvahiProtocol,
                        AvahiResolverEvent event, const char* name, const char* type,
                        const char* domain, const char* hostName, const AvahiAddress* a,
                        uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                        void* userdata) {
    auto* self = static_cast<CoreBrowse*>(userdata);
    // The strings belong to the resolver: copy them before freeing it.
    std::optional<FoundService> found;
    if (event == AVAHI_RESOLVER_FOUND && a)
      found = makeFound(iface, name, type, domain, hostName, *a, port);
    std::erase(self->resolvers_, r);
    avahi_s_service_resolver_free(r);
    if (found && self->events_.resolved) self->events_.resolved(*found);
  }

  BrowseEvents events_;
  AvahiServer* server_ = nullptr;
  AvahiSServiceBrowser* browser_ = nullptr;
  std::vector<AvahiSServiceResolver*> resolvers_;
};

// Only the stack's warnings and errors: its notes on interfaces and records
// are no news to the user.
void logToStderr(AvahiLogLevel level, const char* text) {
  if (level != AVAHI_LOG_ERROR && level != AVAHI_LOG_WARN) return;
  libraryNote(text);
}

}  // namespace

void routeLibraryLogging() {
  static const bool once = [] {
    avahi_set_log_function(logToStderr);
    return true;
  }();
  (void)once;
}

std::unique_ptr<Publisher> startEmbeddedPublisher(AsioPoll& poll, const ServiceEntry& service,
                                                  PublisherEvents events, std::string* error) {
  auto p = std::make_unique<CorePublisher>(service, std::move(events));
  if (!p->start(poll, error)) return nullptr;
  return p;
}

std::unique_ptr<BrowseSession> startEmbeddedBrowse(AsioPoll& poll, const std::string& type,
                                                   BrowseEvents events, std::string* error) {
  auto b = std::make_unique<CoreBrowse>(std::move(events));
  if (!b->start(poll, type, error)) return nullptr;
  return b;
}

}  // namespace qm::dnssd
