// Shared registration logic of the DNS-SD backends (see dnssd_registration.h).

#include "dnssd/dnssd_registration.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

namespace qm::dnssd {

namespace {
// Bounds the renaming when every alternative collides at once.
constexpr int kMaxImmediateCollisions = 100;
}  // namespace

void GroupRegistration::addService() {
  if (!ensureGroup()) return fail(lastError());
  if (!groupIsEmpty()) return;
  for (int attempt = 0; attempt < kMaxImmediateCollisions; ++attempt) {
    int r = addToGroup(service_);
    if (r == AVAHI_ERR_COLLISION) {  // a record of the same responder holds it
      rename();
      continue;
    }
    if (r >= 0) r = commitGroup();
    if (r < 0) fail(r);
    return;
  }
  fail(AVAHI_ERR_COLLISION);
}

void GroupRegistration::onGroupState(AvahiEntryGroupState state) {
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      if (events_.established) events_.established(service_.name);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:  // another host holds the name
      rename();
      resetGroup();
      addService();
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      fail(lastError());
      break;
    default:
      break;
  }
}

void GroupRegistration::fail(int error) {
  if (failed_) return;
  failed_ = true;
  if (events_.failed) events_.failed(backend_ + ": " + avahi_strerror(error), lostDaemon_);
}

void GroupRegistration::rename() {
  char* alt = avahi_alternative_service_name(service_.name.c_str());
  const std::string old = service_.name;
  service_.name = alt;
  avahi_free(alt);
  if (events_.renamed) events_.renamed(old, service_.name);
}

}  // namespace qm::dnssd
