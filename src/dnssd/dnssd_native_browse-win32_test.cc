// Browsing through Windows' own DNS-SD API, against a scripted fake of the
// API: each answer comes from a thread of its own, as the system's do, and
// the browser's handlers must run on the loop. Wine has no such API, so
// this is how the Windows build's browsing is tested there.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dnssd/dnssd_win32.h"

namespace qm::dnssd {
namespace {

using namespace std::chrono_literals;

constexpr const char* kType = "_quillmarsh._tcp";

// The scripted system. One at a time (the table holds plain functions).
struct FakeSystem {
  static inline FakeSystem* current = nullptr;
  FakeSystem() { current = this; }
  ~FakeSystem() { current = nullptr; }

  struct Resolve {
    std::wstring query;
    PDNS_SERVICE_RESOLVE_COMPLETE callback = nullptr;
    void* context = nullptr;
  };

  DNS_STATUS browseAnswer = kDnsRequestPending;
  std::wstring browseQuery;
  PDNS_SERVICE_BROWSE_CALLBACK browseCallback = nullptr;
  void* browseContext = nullptr;
  std::vector<Resolve> resolves;
  int browseCancels = 0, resolveCancels = 0, recordsFreed = 0, instancesFreed = 0;
  int recordsGiven = 0, instancesGiven = 0;

  static DNS_STATUS WINAPI browse(PDNS_SERVICE_BROWSE_REQUEST r, PDNS_SERVICE_CANCEL) {
    current->browseQuery = r->QueryName;
    current->browseCallback = r->pBrowseCallback;
    current->browseContext = r->pQueryContext;
    return current->browseAnswer;
  }
  static DNS_STATUS WINAPI browseCancel(PDNS_SERVICE_CANCEL) {
    ++current->browseCancels;
    return ERROR_SUCCESS;
  }
  static DNS_STATUS WINAPI resolve(PDNS_SERVICE_RESOLVE_REQUEST r, PDNS_SERVICE_CANCEL) {
    current->resolves.push_back({r->QueryName, r->pResolveCompletionCallback, r->pQueryContext});
    return kDnsRequestPending;
  }
  static DNS_STATUS WINAPI resolveCancel(PDNS_SERVICE_CANCEL) {
    ++current->resolveCancels;
    return ERROR_SUCCESS;
  }
  static VOID WINAPI freeInstance(PDNS_SERVICE_INSTANCE i) {
    ++current->instancesFreed;
    delete i->ip4Address;
    delete i->ip6Address;
    delete i;
  }
  static VOID WINAPI freeRecords(PVOID p, DNS_FREE_TYPE type) {
    EXPECT_EQ(type, DnsFreeRecordList);
    for (auto* r = static_cast<DNS_RECORDW*>(p); r;) {
      auto* next = r->pNext;
      delete r;
      ++current->recordsFreed;
      r = next;
    }
  }

  static NativeBrowseApi api() {
    return {&browse, &browseCancel, &resolve, &resolveCancel, &freeInstance, &freeRecords};
  }

  // Answers the browse from a thread of its own with PTR records for
  // `names` (a time to live of 0 where `gone`) and one record of another
  // type, which the browser passes over.
  void heard(const std::vector<std::pair<const wchar_t*, bool>>& names,
             DWORD status = ERROR_SUCCESS) {
    DNS_RECORDW* list = nullptr;
    if (status == ERROR_SUCCESS) {
      list = new DNS_RECORDW{};
      list->wType = DNS_TYPE_A;
      ++recordsGiven;
      for (const auto& [name, gone] : names) {
        auto* r = new DNS_RECORDW{};
        r->wType = DNS_TYPE_PTR;
        r->dwTtl = gone ? 0 : 120;
        r->Data.PTR.pNameHost = const_cast<wchar_t*>(name);
        r->pNext = list;
        list = r;
        ++recordsGiven;
      }
    }
    auto* given = reinterpret_cast<PDNS_RECORD>(list);  // the system's records are UTF-16
    std::thread([&, given, status] { browseCallback(status, browseContext, given); }).join();
  }

  // Answers resolve `i` from a thread of its own.
  void resolved(size_t i, const wchar_t* instanceName, std::optional<IP4_ADDRESS> v4,
                std::optional<IP6_ADDRESS> v6, WORD port, DWORD interfaceIndex = 3) {
    auto* instance = new DNS_SERVICE_INSTANCE{};
    instance->pszInstanceName = const_cast<wchar_t*>(instanceName);
    instance->pszHostName = const_cast<wchar_t*>(L"studio.local");
    if (v4) instance->ip4Address = new IP4_ADDRESS(*v4);
    if (v6) instance->ip6Address = new IP6_ADDRESS(*v6);
    instance->wPort = port;
    instance->dwInterfaceIndex = interfaceIndex;
    ++instancesGiven;
    const Resolve r = resolves.at(i);
    std::thread([r, instance] { r.callback(ERROR_SUCCESS, r.context, instance); }).join();
  }
};

// 192.168.1.20 as the system keeps it, in network order.
IP4_ADDRESS v4Address() {
  const unsigned char bytes[4] = {192, 168, 1, 20};
  IP4_ADDRESS a;
  std::memcpy(&a, bytes, 4);
  return a;
}

IP6_ADDRESS linkLocal() {
  IP6_ADDRESS a{};
  a.IP6Byte[0] = 0xfe;
  a.IP6Byte[1] = 0x80;
  a.IP6Byte[15] = 1;
  return a;
}

class NativeBrowse : public ::testing::Test {
 protected:
  void start() {
    Browser::Handlers h;
    h.resolved = [this](const FoundService& f) {
      EXPECT_EQ(std::this_thread::get_id(), loop_);
      found_.push_back(f);
    };
    h.removed = [this](const std::string& n) {
      EXPECT_EQ(std::this_thread::get_id(), loop_);
      removed_.push_back(n);
    };
    h.failed = [this](const std::string& e) { failures_.push_back(e); };
    browser_ = startNativeBrowser(io_, FakeSystem::api(), kType, h, &error_);
  }

  // Runs what the answers posted.
  void run() {
    io_.restart();
    io_.run_for(50ms);
  }

  FakeSystem system_;
  asio::io_context io_;
  std::thread::id loop_ = std::this_thread::get_id();
  std::unique_ptr<Browser> browser_;
  std::string error_;
  std::vector<FoundService> found_;
  std::vector<std::string> removed_;
  std::vector<std::string> failures_;
};

// An instance heard of is resolved once while it stays, reported with the
// name before the service type (dots inside it kept), its IPv4 address and
// port; a goodbye reports it removed, and hearing of it again resolves it
// again. Every record list and instance the system gave is freed once.
TEST_F(NativeBrowse, ResolvesWhatItHearsAndReportsGoodbyes) {
  start();
  ASSERT_NE(browser_, nullptr) << error_;
  EXPECT_EQ(browser_->backend(), "windows");
  EXPECT_EQ(system_.browseQuery, L"_quillmarsh._tcp.local");
  const wchar_t* full = L"Studio A.b \u00e9._quillmarsh._tcp.local";

  system_.heard({{full, false}});
  run();
  ASSERT_EQ(system_.resolves.size(), 1u);
  EXPECT_EQ(system_.resolves[0].query, full);
  system_.resolved(0, full, v4Address(), linkLocal(), 50123);
  run();
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_EQ(found_[0].name, "Studio A.b \xc3\xa9");
  EXPECT_EQ(found_[0].type, kType);
  EXPECT_EQ(found_[0].hostName, "studio.local");
  EXPECT_EQ(found_[0].address, "192.168.1.20");
  EXPECT_EQ(found_[0].port, 50123);
  EXPECT_EQ(found_[0].interfaceIndex, 3);

  system_.heard({{full, false}});  // still there: nothing new
  run();
  EXPECT_EQ(system_.resolves.size(), 1u);
  system_.heard({{full, true}});
  run();
  EXPECT_EQ(removed_, std::vector<std::string>{"Studio A.b \xc3\xa9"});
  system_.heard({{full, false}});
  run();
  EXPECT_EQ(system_.resolves.size(), 2u);

  browser_.reset();
  EXPECT_EQ(system_.browseCancels, 1);
  EXPECT_EQ(system_.resolveCancels, 1);  // the one not answered
  EXPECT_EQ(system_.recordsFreed, system_.recordsGiven);
  EXPECT_EQ(system_.instancesFreed, system_.instancesGiven);
  EXPECT_TRUE(failures_.empty());
}

// An instance with only an IPv6 link-local address gets the interface as
// its scope, so that a connection can use it.
TEST_F(NativeBrowse, ALinkLocalAddressCarriesItsInterface) {
  start();
  ASSERT_NE(browser_, nullptr) << error_;
  system_.heard({{L"Cam._quillmarsh._tcp.local", false}});
  run();
  ASSERT_EQ(system_.resolves.size(), 1u);
  system_.resolved(0, L"Cam._quillmarsh._tcp.local", std::nullopt, linkLocal(), 4000, 7);
  run();
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_EQ(found_[0].address, "fe80::1%7");
}

// The system refusing to browse, stopping with an error, and a cancellation
// (which is no failure); and an answer that comes after the browser is gone
// reaches nothing but is freed.
TEST_F(NativeBrowse, RefusalsFailuresAndLateAnswers) {
  system_.browseAnswer = ERROR_INVALID_PARAMETER;
  start();
  EXPECT_EQ(browser_, nullptr);
  EXPECT_NE(error_.find("cannot browse"), std::string::npos) << error_;

  system_.browseAnswer = kDnsRequestPending;
  start();
  ASSERT_NE(browser_, nullptr) << error_;
  system_.heard({}, ERROR_CANCELLED);
  run();
  EXPECT_TRUE(failures_.empty());
  system_.heard({}, ERROR_TIMEOUT);
  run();
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_NE(failures_[0].find("stopped browsing"), std::string::npos) << failures_[0];

  system_.heard({{L"Late._quillmarsh._tcp.local", false}});
  run();
  ASSERT_EQ(system_.resolves.size(), 1u);
  browser_.reset();
  system_.resolved(0, L"Late._quillmarsh._tcp.local", v4Address(), std::nullopt, 1);
  system_.heard({{L"Later._quillmarsh._tcp.local", false}});
  run();
  EXPECT_TRUE(found_.empty());
  EXPECT_EQ(system_.resolves.size(), 1u);
  EXPECT_EQ(system_.recordsFreed, system_.recordsGiven);
  EXPECT_EQ(system_.instancesFreed, system_.instancesGiven);
}

}  // namespace
}  // namespace qm::dnssd
