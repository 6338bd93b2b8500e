// makeAdvertiser and startBrowser on Windows: Windows' own DNS-SD API
// (DnsServiceRegister and DnsServiceBrowse, Windows 10 1809 and later) when
// dnsapi.dll exports it, else the dns_sd.h service's dnssd.dll when it is
// installed, else an advertiser that refuses at once with the reason, so
// that the receiver says FAILED, before any READY line, and ends with
// status 1. Both APIs are looked up at run time, so that one program starts
// on every Windows system.
//
// Windows' API completes a registration on a thread of its own; the
// completion only posts its outcome to the loop. A registration's request
// and instance must stay valid until the system has finished with them,
// which a withdrawal does not report: they are kept for the life of the
// process (one registration per publish).

#include <winsock2.h>
#include <windows.h>
#include <windns.h>

#include <asio.hpp>
#include <memory>
#include <optional>
#include <string>

#include "dnssd/advertiser.h"
#include "dnssd/dnssd_publisher.h"
#include "dnssd/dnssd_sd_advertiser.h"
#include "dnssd/dnssd_win32.h"
#include "platform/process.h"

namespace qm {
namespace {

using dnssd::instanceOf;
using dnssd::kDnsRequestPending;
using dnssd::note;

// The calls of Windows' DNS-SD API, bound at run time.
struct NativeApi {
  decltype(&::DnsServiceConstructInstance) construct;
  decltype(&::DnsServiceFreeInstance) freeInstance;
  decltype(&::DnsServiceRegister) registerService;
  decltype(&::DnsServiceDeRegister) deregister;

  static std::optional<NativeApi> load() {
    using dnssd::bindDnsApi;
    NativeApi api{};
    bool all = bindDnsApi("DnsServiceConstructInstance", api.construct) &&
               bindDnsApi("DnsServiceFreeInstance", api.freeInstance) &&
               bindDnsApi("DnsServiceRegister", api.registerService) &&
               bindDnsApi("DnsServiceDeRegister", api.deregister);
    if (!all) return std::nullopt;
    return api;
  }
};

std::wstring wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(const wchar_t* w) {
  if (w == nullptr) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

class NativeAdvertiser : public Advertiser {
 public:
  NativeAdvertiser(asio::io_context& io, const NativeApi& api) : io_(io), api_(api) {}
  ~NativeAdvertiser() override { withdraw(); }

  void setPublishedHandler(PublishedHandler handler) override { onPublished_ = std::move(handler); }

  bool publish(const std::string& name, const std::string& type, uint16_t port,
               FailureHandler onFailure, std::string* error) override {
    if (registration_ || *withdrawn_ || failed_) return true;
    const std::string host = platform::hostName();
    const std::string normal = dnssd::chooseServiceName(name, host);
    name_ = normal;
    type_ = type;
    onFailure_ = std::move(onFailure);

    auto r = std::make_unique<Registration>();
    r->io = &io_;
    r->owner = withdrawn_;
    r->advertiser = this;
    r->type = type;
    r->serviceName = wide(normal + "." + type + ".local");
    r->hostName = wide(host + ".local");
    r->instance = api_.construct(r->serviceName.c_str(), r->hostName.c_str(), nullptr, nullptr,
                                 port, 0, 0, 0, nullptr, nullptr);
    if (r->instance == nullptr)
      return refuse("cannot advertise the service: Windows' DNS-SD API refused the service name",
                    error);
    r->request.Version = DNS_QUERY_REQUEST_VERSION1;
    r->request.InterfaceIndex = 0;
    r->request.pServiceInstance = r->instance;
    r->request.pRegisterCompletionCallback = &Registration::onComplete;
    r->request.pQueryContext = r.get();
    r->request.hCredentials = nullptr;
    r->request.unicastEnabled = FALSE;
    DWORD status = api_.registerService(&r->request, nullptr);
    if (status != kDnsRequestPending) {
      api_.freeInstance(r->instance);
      return refuse("cannot advertise the service: Windows' DNS-SD API error " +
                        std::to_string(status),
                    error);
    }
    registration_ = r.release();  // the system holds it from now on
    return true;
  }

  void withdraw() override {
    if (*withdrawn_) return;
    *withdrawn_ = true;
    if (registration_) api_.deregister(&registration_->request, nullptr);
  }

  std::string publishedName() const override { return name_; }

 private:
  struct Registration {
    asio::io_context* io = nullptr;
    std::weak_ptr<bool> owner;  // expired or true once the advertiser withdrew
    NativeAdvertiser* advertiser = nullptr;
    std::string type;
    std::wstring serviceName;
    std::wstring hostName;
    PDNS_SERVICE_INSTANCE instance = nullptr;
    DNS_SERVICE_REGISTER_REQUEST request{};

    // On a thread of the system's: only hands the outcome to the loop.
    static VOID WINAPI onComplete(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE done) {
      auto* self = static_cast<Registration*>(context);
      std::string registered = done ? utf8(done->pszInstanceName) : "";
      asio::post(*self->io, [self, status, registered] {
        std::shared_ptr<bool> gone = self->owner.lock();
        if (!gone || *gone) return;
        self->advertiser->completed(status, instanceOf(registered, self->type));
      });
    }
  };

  void completed(DWORD status, const std::string& registered) {
    if (status != ERROR_SUCCESS) {
      fail("cannot advertise the service: Windows' DNS-SD API error " + std::to_string(status));
      return;
    }
    if (!registered.empty() && registered != name_) {
      note("name \"" + name_ + "\" is taken; using \"" + registered + "\"");
      name_ = registered;
    }
    if (onPublished_) onPublished_(name_);
  }

  // publish() found that the registration cannot even start.
  bool refuse(const std::string& why, std::string* error) {
    failed_ = true;
    *error = why;
    note(why);
    return false;
  }

  void fail(const std::string& error) {
    if (failed_ || *withdrawn_) return;
    failed_ = true;
    dnssd::reportFailure(io_, error, withdrawn_, onFailure_);
  }

  asio::io_context& io_;
  NativeApi api_;
  Registration* registration_ = nullptr;
  std::string name_;
  std::string type_;
  FailureHandler onFailure_;
  PublishedHandler onPublished_;
  // Shared with posted tasks: true once withdrawn or destroyed.
  std::shared_ptr<bool> withdrawn_ = std::make_shared<bool>(false);
  bool failed_ = false;
};

// Neither service is there: publishing is refused at once, with the reason.
class UnavailableAdvertiser : public Advertiser {
 public:
  bool publish(const std::string& name, const std::string&, uint16_t, FailureHandler,
               std::string* error) override {
    name_ = name;
    *error = std::string("cannot advertise the service: ") + dnssd::kNoDnssdService;
    note(*error);
    return false;
  }
  void withdraw() override {}
  std::string publishedName() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<Advertiser> makeAdvertiser(asio::io_context& io) {
  if (std::optional<NativeApi> api = NativeApi::load())
    return std::make_unique<NativeAdvertiser>(io, *api);
  if (dnssd::sdLibraryFound()) return makeSdAdvertiser(io);
  return std::make_unique<UnavailableAdvertiser>();
}

// Browsing takes the same order: Windows' own API, else the dns_sd.h
// service, else nothing, with the reason.
std::unique_ptr<dnssd::Browser> dnssd::startBrowser(asio::io_context& io, const std::string& type,
                                                    Browser::Handlers handlers,
                                                    std::string* error) {
  if (std::optional<NativeBrowseApi> api = loadNativeBrowseApi())
    return startNativeBrowser(io, *api, type, std::move(handlers), error);
  if (sdLibraryFound()) return startSdBrowser(io, type, std::move(handlers), error);
  *error = kNoDnssdService;
  return nullptr;
}

}  // namespace qm
