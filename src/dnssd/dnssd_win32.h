// What the Windows choice of DNS-SD service (dnssd_choice-win32.cc) needs to
// know of the dns_sd.h service's library (dnssd_sd_api-win32.cc).

#ifndef QM_DNSSD_DNSSD_WIN32_H_
#define QM_DNSSD_DNSSD_WIN32_H_

namespace qm::dnssd {

// True when dnssd.dll was found and exports the registration call.
bool sdLibraryFound();

}  // namespace qm::dnssd

#endif  // QM_DNSSD_DNSSD_WIN32_H_
