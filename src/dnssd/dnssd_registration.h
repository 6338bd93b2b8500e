// One service registration through an mDNS entry group, the part that is the
// same for the daemon and the embedded stack: adding the service, taking the
// standard alternative name on a conflict (both the collision state and an
// immediate collision error), committing, and reporting the outcome once.
// Each backend supplies the group operations.

#ifndef QM_DNSSD_DNSSD_REGISTRATION_H_
#define QM_DNSSD_DNSSD_REGISTRATION_H_

#include <avahi-common/defs.h>

#include <string>

#include "dnssd/dnssd_backend.h"

namespace qm::dnssd {

class GroupRegistration : public Publisher {
 public:
  std::string name() const override { return service_.name; }

 protected:
  // `backend` prefixes every error text; `lostDaemon` is passed with every
  // failure this backend reports.
  GroupRegistration(const ServiceEntry& service, PublisherEvents events, std::string backend,
                    bool lostDaemon)
      : service_(service), events_(std::move(events)), backend_(std::move(backend)),
        lostDaemon_(lostDaemon) {}

  // The backend's group operations; errors are the libraries' codes.
  virtual bool ensureGroup() = 0;  // creates the group when there is none
  virtual bool groupIsEmpty() = 0;
  virtual int addToGroup(const ServiceEntry& service) = 0;
  virtual int commitGroup() = 0;
  virtual void resetGroup() = 0;
  virtual int lastError() = 0;

  // Adds and commits the service unless the group already holds it.
  void addService();
  // The group's state changed.
  void onGroupState(AvahiEntryGroupState state);
  // Reports the failure once; `error` is a library code.
  void fail(int error);

 private:
  void rename();

  ServiceEntry service_;
  PublisherEvents events_;
  std::string backend_;
  bool lostDaemon_;
  bool failed_ = false;
};

}  // namespace qm::dnssd

#endif  // QM_DNSSD_DNSSD_REGISTRATION_H_
