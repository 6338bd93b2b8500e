// systemSdApi() on Windows (see dnssd_sd_api.h): the dns_sd.h service's
// library, dnssd.dll, loaded at run time from the program's folder or the
// system folder (never the current folder), so that the program starts
// where that service is not installed. Without it every entry answers that
// the service is not running, which the backend reports as such.

#include <winsock2.h>
#include <windows.h>

#include "dnssd/dnssd_sd.h"
#include "dnssd/dnssd_sd_api.h"
#include "dnssd/dnssd_win32.h"

namespace qm::dnssd {
namespace {

HMODULE library() {
  static const HMODULE module = LoadLibraryExW(
      L"dnssd.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module;
}

// The library's `name`, of the type of `fallback`, or `fallback`.
template <typename F>
F bind(const char* name, F fallback) {
  if (HMODULE m = library())
    if (FARPROC p = GetProcAddress(m, name)) return reinterpret_cast<F>(reinterpret_cast<void*>(p));
  return fallback;
}

DNSServiceErrorType DNSSD_API noRegister(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                         const char*, const char*, const char*, uint16_t,
                                         uint16_t, const void*, DNSServiceRegisterReply, void*) {
  return kSdServiceNotRunning;
}
DNSServiceErrorType DNSSD_API noBrowse(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                       const char*, DNSServiceBrowseReply, void*) {
  return kSdServiceNotRunning;
}
DNSServiceErrorType DNSSD_API noResolve(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                        const char*, const char*, DNSServiceResolveReply, void*) {
  return kSdServiceNotRunning;
}
DNSServiceErrorType DNSSD_API noQuery(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                      uint16_t, uint16_t, DNSServiceQueryRecordReply, void*) {
  return kSdServiceNotRunning;
}
int DNSSD_API noSocket(DNSServiceRef) { return -1; }
DNSServiceErrorType DNSSD_API noResult(DNSServiceRef) { return kSdServiceNotRunning; }
void DNSSD_API noDeallocate(DNSServiceRef) {}

}  // namespace

bool sdLibraryFound() {
  return library() != nullptr && GetProcAddress(library(), "DNSServiceRegister") != nullptr;
}

const SdApi& systemSdApi() {
  static const SdApi api{bind("DNSServiceRegister", &noRegister),
                         bind("DNSServiceBrowse", &noBrowse),
                         bind("DNSServiceResolve", &noResolve),
                         bind("DNSServiceQueryRecord", &noQuery),
                         bind("DNSServiceRefSockFD", &noSocket),
                         bind("DNSServiceProcessResult", &noResult),
                         bind("DNSServiceRefDeallocate", &noDeallocate)};
  return api;
}

}  // namespace qm::dnssd
