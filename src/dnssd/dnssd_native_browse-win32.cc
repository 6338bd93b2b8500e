// Browsing through Windows' own DNS-SD API (see dnssd_win32.h).
//
// DnsServiceBrowse reports the instances it hears of as PTR records
// ("Name._quillmarsh._tcp.local"; a time to live of 0 is a goodbye), and
// DnsServiceResolve turns one instance into its host, addresses and port.
// Both answer on threads of the system's. A callback only copies what it was
// given, frees the system's memory and posts the copy to the loop, through a
// gate that the browser closes before it goes: after that, a late answer
// posts nothing, so no answer ever reaches a destroyed loop or browser.
//
// A request's block (its query name, its cancel handle and the context the
// system hands back) must stay valid for as long as the system may still
// answer, which a cancellation does not report. The blocks are therefore
// kept for the life of the process: a few small ones per browse, in a tool
// that browses a few times per run.

#include <asio.hpp>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "dnssd/dnssd_win32.h"
#include "platform/path-win.h"

namespace qm::dnssd {
namespace {

// The loop that answers are posted to, until the browser closes the gate.
struct Gate {
  std::mutex mutex;
  asio::io_context* io = nullptr;

  template <typename F>
  void post(F task) {
    std::lock_guard<std::mutex> lock(mutex);
    if (io) asio::post(*io, std::move(task));
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    io = nullptr;
  }
};

class BrowseCore;

// One request's block, kept for the life of the process (see above). It
// carries its own copy of the table, so that a callback frees the system's
// memory without reaching for the browser from the system's thread.
struct Request {
  NativeBrowseApi api;
  std::shared_ptr<Gate> gate;
  std::weak_ptr<BrowseCore> browser;
  std::wstring query;
  DNS_SERVICE_CANCEL cancel{};
  std::atomic<bool> answered{false};  // a resolve answers once
};

// What a PTR record says: the full instance name, and whether it is a
// goodbye.
struct Heard {
  std::string fullName;
  bool gone = false;
};

std::string text(const wchar_t* w) { return w ? winpath::toUtf8(w) : std::string(); }

// The address to connect to: IPv4 when the instance has one, else IPv6 (a
// link-local one with the interface as its scope).
std::string addressOf(const DNS_SERVICE_INSTANCE& instance) {
  if (instance.ip4Address) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), instance.ip4Address, b.size());  // network order
    return asio::ip::address_v4(b).to_string();
  }
  if (instance.ip6Address) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), instance.ip6Address->IP6Byte, b.size());
    asio::ip::address_v6 a(b);
    if (a.is_link_local()) a.scope_id(instance.dwInterfaceIndex);
    return a.to_string();
  }
  return "";
}

// The browse and its resolves. Owned by one NativeBrowser on the loop's
// thread; requests hold it weakly and reach it only from the loop.
class BrowseCore : public std::enable_shared_from_this<BrowseCore> {
 public:
  BrowseCore(asio::io_context& io, const NativeBrowseApi& api, std::string type,
             Browser::Handlers handlers)
      : api_(api), type_(std::move(type)), handlers_(std::move(handlers)),
        gate_(std::make_shared<Gate>()) {
    gate_->io = &io;
  }

  ~BrowseCore() {
    gate_->close();
    if (browsing_) api_.browseCancel(&browsing_->cancel);
    for (auto& [name, request] : resolving_)
      if (!request->answered) api_.resolveCancel(&request->cancel);
  }

  bool start(std::string* error) {
    Request* r = newRequest(winpath::toUtf16(type_ + ".local").value_or(L""));
    DNS_SERVICE_BROWSE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = 0;
    request.QueryName = r->query.c_str();
    request.pBrowseCallback = &onBrowse;
    request.pQueryContext = r;
    const DNS_STATUS status = api_.browse(&request, &r->cancel);
    if (static_cast<DWORD>(status) != kDnsRequestPending) {
      *error = "Windows' DNS-SD API cannot browse (error " + std::to_string(status) + ")";
      return false;
    }
    browsing_ = r;
    return true;
  }

 private:
  Request* newRequest(std::wstring query) {
    auto* r = new Request;  // kept for the life of the process
    r->api = api_;
    r->gate = gate_;
    r->browser = weak_from_this();
    r->query = std::move(query);
    return r;
  }

  // On a thread of the system's.
  static VOID WINAPI onBrowse(DWORD status, PVOID context, PDNS_RECORD records) {
    auto* r = static_cast<Request*>(context);
    std::vector<Heard> heard;
    for (auto* rec = reinterpret_cast<DNS_RECORDW*>(records); rec; rec = rec->pNext)
      if (rec->wType == DNS_TYPE_PTR)
        heard.push_back({text(rec->Data.PTR.pNameHost), rec->dwTtl == 0});
    if (records) r->api.freeRecords(records, DnsFreeRecordList);
    r->gate->post([weak = r->browser, status, heard = std::move(heard)] {
      if (auto self = weak.lock()) self->browsed(status, heard);
    });
  }

  // On a thread of the system's.
  static VOID WINAPI onResolve(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    auto* r = static_cast<Request*>(context);
    r->answered = true;
    std::optional<FoundService> found;
    if (status == ERROR_SUCCESS && instance) {
      FoundService f;
      f.name = text(instance->pszInstanceName);
      f.hostName = text(instance->pszHostName);
      f.address = addressOf(*instance);
      f.port = instance->wPort;
      f.interfaceIndex = static_cast<int>(instance->dwInterfaceIndex);
      found = std::move(f);
    }
    if (instance) r->api.freeInstance(instance);
    r->gate->post([weak = r->browser, fullName = text(r->query.c_str()), found] {
      if (auto self = weak.lock()) self->resolved(fullName, found);
    });
  }

  void browsed(DWORD status, const std::vector<Heard>& heard) {
    if (status != ERROR_SUCCESS) {
      if (status != ERROR_CANCELLED && handlers_.failed)
        handlers_.failed("Windows' DNS-SD API stopped browsing (error " +
                         std::to_string(status) + ")");
      return;
    }
    for (const Heard& h : heard) {
      if (h.gone) {
        if (present_.erase(h.fullName) && handlers_.removed)
          handlers_.removed(instanceOf(h.fullName, type_));
        continue;
      }
      if (present_.count(h.fullName) || resolving_.count(h.fullName)) continue;
      resolve(h.fullName);
    }
  }

  void resolve(const std::string& fullName) {
    std::optional<std::wstring> query = winpath::toUtf16(fullName);
    if (!query) return;
    Request* r = newRequest(std::move(*query));
    DNS_SERVICE_RESOLVE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = 0;
    request.QueryName = r->query.data();
    request.pResolveCompletionCallback = &onResolve;
    request.pQueryContext = r;
    if (static_cast<DWORD>(api_.resolve(&request, &r->cancel)) == kDnsRequestPending)
      resolving_[fullName] = r;
  }

  void resolved(const std::string& fullName, const std::optional<FoundService>& found) {
    resolving_.erase(fullName);
    if (!found || found->address.empty()) return;  // heard of again, it is resolved again
    present_.insert(fullName);
    FoundService f = *found;
    f.name = instanceOf(f.name.empty() ? fullName : f.name, type_);
    f.type = type_;
    f.domain = "local";
    if (handlers_.resolved) handlers_.resolved(f);
  }

  const NativeBrowseApi api_;
  const std::string type_;
  Browser::Handlers handlers_;
  std::shared_ptr<Gate> gate_;
  Request* browsing_ = nullptr;
  std::map<std::string, Request*> resolving_;  // by full instance name
  std::set<std::string> present_;              // resolved and not said goodbye
};

class NativeBrowser : public Browser {
 public:
  explicit NativeBrowser(std::shared_ptr<BrowseCore> core) : core_(std::move(core)) {}
  std::string backend() const override { return "windows"; }

 private:
  std::shared_ptr<BrowseCore> core_;
};

}  // namespace

std::string instanceOf(const std::string& full, const std::string& type) {
  size_t at = full.rfind("." + type);
  return at == std::string::npos ? full : full.substr(0, at);
}

HMODULE dnsApiLibrary() {
  static const HMODULE m = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m;
}

std::optional<NativeBrowseApi> loadNativeBrowseApi() {
  NativeBrowseApi api{};
  bool all = bindDnsApi("DnsServiceBrowse", api.browse) &&
             bindDnsApi("DnsServiceBrowseCancel", api.browseCancel) &&
             bindDnsApi("DnsServiceResolve", api.resolve) &&
             bindDnsApi("DnsServiceResolveCancel", api.resolveCancel) &&
             bindDnsApi("DnsServiceFreeInstance", api.freeInstance) &&
             bindDnsApi("DnsFree", api.freeRecords);
  if (!all) return std::nullopt;
  return api;
}

std::unique_ptr<Browser> startNativeBrowser(asio::io_context& io, const NativeBrowseApi& api,
                                            const std::string& type, Browser::Handlers handlers,
                                            std::string* error) {
  auto core = std::make_shared<BrowseCore>(io, api, type, std::move(handlers));
  if (!core->start(error)) return nullptr;
  return std::make_unique<NativeBrowser>(std::move(core));
}

}  // namespace qm::dnssd
