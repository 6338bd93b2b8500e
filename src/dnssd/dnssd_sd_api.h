// The dns_sd.h calls the DNS-SD service backend makes, gathered in one table
// so that tests can script the service: systemSdApi() binds every entry to
// the system's library, a test fills the table with its own functions of the
// same signatures.

#ifndef QM_DNSSD_DNSSD_SD_API_H_
#define QM_DNSSD_DNSSD_SD_API_H_

#include <dns_sd.h>

namespace qm::dnssd {

struct SdApi {
  decltype(&::DNSServiceRegister) registerService;
  decltype(&::DNSServiceBrowse) browse;
  decltype(&::DNSServiceResolve) resolve;
  decltype(&::DNSServiceQueryRecord) queryRecord;
  decltype(&::DNSServiceRefSockFD) sockFd;
  decltype(&::DNSServiceProcessResult) processResult;
  decltype(&::DNSServiceRefDeallocate) deallocate;
};

// The system's library. On Linux (the compatibility library over the mDNS
// daemon) its first-use warning on standard error is switched off, unless
// AVAHI_COMPAT_NOWARN is already set in the environment.
const SdApi& systemSdApi();

}  // namespace qm::dnssd

#endif  // QM_DNSSD_DNSSD_SD_API_H_
