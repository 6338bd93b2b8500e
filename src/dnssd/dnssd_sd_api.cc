// systemSdApi() (see dnssd_sd_api.h): the table bound to the system's
// dns_sd.h library.

#include "dnssd/dnssd_sd_api.h"

#include <cstdlib>

namespace qm::dnssd {

const SdApi& systemSdApi() {
  static const SdApi api = [] {
#ifdef QM_DNSSD_COMPAT_LIBRARY
    // The compatibility library reads this on its first call and otherwise
    // prints a three-line warning to standard error. Set once, on the main
    // thread, before any call into the library.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
#endif
    return SdApi{DNSServiceRegister,     DNSServiceBrowse,    DNSServiceResolve,
                 DNSServiceQueryRecord,  DNSServiceRefSockFD, DNSServiceProcessResult,
                 DNSServiceRefDeallocate};
  }();
  return api;
}

}  // namespace qm::dnssd
