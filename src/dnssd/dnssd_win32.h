// What the Windows choices of DNS-SD service (dnssd_choice-win32.cc) need of
// the two services' code: whether the dns_sd.h service's library is there
// (dnssd_sd_api-win32.cc), and browsing through Windows' own DNS-SD API
// (dnssd_native_browse-win32.cc).

#ifndef QM_DNSSD_DNSSD_WIN32_H_
#define QM_DNSSD_DNSSD_WIN32_H_

#include <winsock2.h>
#include <windows.h>
#include <windns.h>

#include <memory>
#include <optional>
#include <string>

#include "dnssd/dnssd_browse.h"

namespace qm::dnssd {

// The answer of DnsServiceRegister, DnsServiceBrowse and DnsServiceResolve
// when they have taken the request (winerror.h's DNS_REQUEST_PENDING, which
// Debian's mingw-w64 headers lack).
inline constexpr DWORD kDnsRequestPending = 9506;

// Why neither service can be used, for the messages of both the advertiser
// and the browser.
inline constexpr const char* kNoDnssdService =
    "this system has neither Windows' DNS-SD API (Windows 10 1809 and later) nor the Bonjour "
    "service (dnssd.dll)";

// The system's dnsapi.dll, loaded once from the system folder only; nullptr
// when it cannot be loaded.
HMODULE dnsApiLibrary();

// Sets `out` to dnsapi.dll's export `name`; false when the library or the
// export is missing, as on Windows before 10 1809, which lacks Windows'
// DNS-SD calls.
template <typename F>
bool bindDnsApi(const char* name, F& out) {
  HMODULE m = dnsApiLibrary();
  FARPROC p = m ? GetProcAddress(m, name) : nullptr;
  out = reinterpret_cast<F>(reinterpret_cast<void*>(p));
  return p != nullptr;
}

// True when dnssd.dll was found and exports the registration call.
bool sdLibraryFound();

// The instance name of a full service name ("Name._quillmarsh._tcp.local"
// gives "Name"; dots inside the instance name are kept); the whole text when
// the service type is not in it.
std::string instanceOf(const std::string& full, const std::string& type);

// The calls of Windows' DNS-SD API that browsing makes, gathered in one
// table so that a test can script the system: loadNativeBrowseApi() binds
// them to dnsapi.dll, a test fills the table with functions of its own.
struct NativeBrowseApi {
  decltype(&::DnsServiceBrowse) browse;
  decltype(&::DnsServiceBrowseCancel) browseCancel;
  decltype(&::DnsServiceResolve) resolve;
  decltype(&::DnsServiceResolveCancel) resolveCancel;
  decltype(&::DnsServiceFreeInstance) freeInstance;
  decltype(&::DnsFree) freeRecords;
};

// The table bound to dnsapi.dll (Windows 10 1809 and later), or nothing
// where the system lacks any of the calls.
std::optional<NativeBrowseApi> loadNativeBrowseApi();

// Browses `type` through `api` with the contract of startBrowser
// (dnssd_browse.h): each instance the system reports is resolved to an
// address (IPv4 when it has one) and a port; a goodbye reports it removed.
// The system answers on threads of its own; every handler runs on `io`'s
// loop. Returns nullptr and sets `*error` when the system refuses to browse.
std::unique_ptr<Browser> startNativeBrowser(asio::io_context& io, const NativeBrowseApi& api,
                                            const std::string& type, Browser::Handlers handlers,
                                            std::string* error);

}  // namespace qm::dnssd

#endif  // QM_DNSSD_DNSSD_WIN32_H_
