// The system's mDNS daemon, reached over the system bus (avahi-client), as a
// publisher and as a browser; and the bounded check that such a daemon
// answers at all.
//
// Every client call is a blocking bus round trip; a daemon that has stopped
// (but not died) would hold each one for the bus's default 25 s. So the
// daemon is asked first with a short ping, at start-up and again before the
// registration is withdrawn.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "dnssd/dnssd_backend.h"
#include "dnssd/dnssd_registration.h"

namespace qm::dnssd {
namespace {

std::string errorText(int code) { return avahi_strerror(code); }

// One method call with a reply, bounded by `timeoutMs`.
bool callWithReply(DBusConnection* c, const char* dest, const char* path, const char* iface,
                   const char* method, int timeoutMs) {
  DBusMessage* m = dbus_message_new_method_call(dest, path, iface, method);
  if (!m) return false;
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, timeoutMs, &err);
  dbus_message_unref(m);
  dbus_error_free(&err);
  if (!reply) return false;
  dbus_message_unref(reply);
  return true;
}

// ---------------------------------------------------------------------------

class ClientPublisher : public GroupRegistration {
 public:
  ClientPublisher(const ServiceEntry& service, PublisherEvents events)
      : GroupRegistration(service, std::move(events), "mDNS daemon", true) {}

  ~ClientPublisher() override {
    if (!client_) return;
    if (!lost_ && !daemonAnswers(std::chrono::milliseconds(300))) {
      // Freeing would block on the daemon; once it runs again it drops the
      // registration of a client whose bus connection is gone.
      note("mDNS daemon does not answer; leaving the withdrawal to it");
      return;
    }
    // Freeing the client frees its group: the daemon withdraws the service.
    avahi_client_free(client_);
  }

  bool start(AsioPoll& poll, std::string* error) {
    int code = 0;
    AvahiClient* c = avahi_client_new(poll.api(), AvahiClientFlags(0), onClientState, this, &code);
    if (!c) {
      client_ = nullptr;  // the library freed what its callback saw
      if (error) *error = std::string("mDNS daemon: ") + avahi_strerror(code);
      return false;
    }
    client_ = c;
    return true;
  }

 private:
  static void onClientState(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<ClientPublisher*>(userdata);
    self->client_ = c;  // the first call comes before avahi_client_new returns
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->addService();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon's host name changes; it is registered again when the
        // daemon runs under its new name.
        if (self->group_) avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_FAILURE: {
        const int code = avahi_client_errno(c);
        if (code == AVAHI_ERR_DISCONNECTED) self->lost_ = true;
        self->fail(code);
        break;
      }
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<ClientPublisher*>(userdata);
    if (!self->group_ || group == self->group_) self->onGroupState(state);
  }

  bool ensureGroup() override {
    if (!group_) group_ = avahi_entry_group_new(client_, onGroup, this);
    return group_ != nullptr;
  }
  bool groupIsEmpty() override { return avahi_entry_group_is_empty(group_); }
  int addToGroup(const ServiceEntry& service) override {
    // Another client of the same daemon holding the name collides at once,
    // with no state change.
    return avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         AvahiPublishFlags(0), service.name.c_str(),
                                         service.type.c_str(), nullptr, nullptr, service.port,
                                         static_cast<const char*>(nullptr));
  }
  int commitGroup() override { return avahi_entry_group_commit(group_); }
  void resetGroup() override { avahi_entry_group_reset(group_); }
  int lastError() override { return avahi_client_errno(client_); }

  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool lost_ = false;
};

// ---------------------------------------------------------------------------

class ClientBrowse : public BrowseSession {
 public:
  explicit ClientBrowse(BrowseEvents events) : events_(std::move(events)) {}

  ~ClientBrowse() override {
    if (client_) avahi_client_free(client_);  // frees the browser and resolvers
  }

  bool start(AsioPoll& poll, const std::string& type, std::string* error) {
    int code = 0;
    client_ = avahi_client_new(poll.api(), AvahiClientFlags(0), onClientState, this, &code);
    if (!client_) {
      if (error) *error = "mDNS daemon: " + errorText(code);
      return false;
    }
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         type.c_str(), nullptr, AvahiLookupFlags(0), onBrowse,
                                         this);
    if (!browser_) {
      if (error) *error = "mDNS daemon: " + errorText(avahi_client_errno(client_));
      return false;
    }
    return true;
  }

 private:
  static void onClientState(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<ClientBrowse*>(userdata);
    if (state != AVAHI_CLIENT_FAILURE || !self->events_.failed) return;
    self->events_.failed("mDNS daemon: " + errorText(avahi_client_errno(c)), true);
  }

  static void onBrowse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
                       AvahiBrowserEvent event, const char* name, const char* type,
                       const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<ClientBrowse*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW:
        avahi_service_resolver_new(avahi_service_browser_get_client(b), iface, proto, name,
                                   type, domain, proto, AvahiLookupFlags(0), onResolve, self);
        break;
      case AVAHI_BROWSER_REMOVE:
        if (self->events_.removed) self->events_.removed(name);
        break;
      case AVAHI_BROWSER_FAILURE:
        if (self->events_.failed)
          self->events_.failed(
              "mDNS daemon: " +
                  errorText(avahi_client_errno(avahi_service_browser_get_client(b))),
              true);
        break;
      default:
        break;
    }
  }

  static void onResolve(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol,
                        AvahiResolverEvent event, const char* name, const char* type,
                        const char* domain, const char* hostName, const AvahiAddress* a,
                        uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                        void* userdata) {
    auto* self = static_cast<ClientBrowse*>(userdata);
    // The strings belong to the resolver: copy them before freeing it.
    std::optional<FoundService> found;
    if (event == AVAHI_RESOLVER_FOUND && a)
      found = makeFound(iface, name, type, domain, hostName, *a, port);
    avahi_service_resolver_free(r);
    if (found && self->events_.resolved) self->events_.resolved(*found);
  }

  BrowseEvents events_;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
};

}  // namespace

bool daemonAnswers(std::chrono::milliseconds bound) {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string address = env && *env ? env : "unix:path=/run/dbus/system_bus_socket";
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  dbus_error_free(&err);
  if (!c) return false;
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  const int half = std::max(1, static_cast<int>(bound.count() / 2));
  const bool ok =
      callWithReply(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "Hello", half) &&
      callWithReply(c, "org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server",
                    "GetVersionString", half);
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return ok;
}

std::unique_ptr<Publisher> startDaemonPublisher(AsioPoll& poll, const ServiceEntry& service,
                                                PublisherEvents events, std::string* error) {
  auto p = std::make_unique<ClientPublisher>(service, std::move(events));
  if (!p->start(poll, error)) return nullptr;
  return p;
}

std::unique_ptr<BrowseSession> startDaemonBrowse(AsioPoll& poll, const std::string& type,
                                                 BrowseEvents events, std::string* error) {
  auto b = std::make_unique<ClientBrowse>(std::move(events));
  if (!b->start(poll, type, error)) return nullptr;
  return b;
}

}  // namespace qm::dnssd
