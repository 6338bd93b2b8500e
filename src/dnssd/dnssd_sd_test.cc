// The dns_sd.h backend against a scripted fake of the API: every reference
// gets a connected socket pair, and a reply is delivered by writing a byte to its far
// end, so results are processed only when the loop sees the socket readable,
// as with the real service.

#include "dnssd/dnssd_sd.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "testing/socket_pair.h"

namespace qm::dnssd {
namespace {

using testing::closeSocket;

// A port in network byte order, as the API takes it.
uint16_t networkOrder(uint16_t port) {
  // The high byte goes first in memory whatever the host's byte order: 4242 is 0x1092, so the
  // bytes are 0x10, 0x92. They are copied with memcpy because the result is the in-memory pattern,
  // not a number to compute with.
  const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint16_t out;
  std::memcpy(&out, bytes, 2);
  return out;
}

// What a DNSServiceRef points to here. fds[0] is the end the event loop watches; fds[1] stays with
// the test, which writes to it to announce a reply or closes it to play a service that went away.
// One callback is set, the one for its kind; records of kind "register-call" have none.
struct FakeRef {
  int fds[2] = {-1, -1};
  std::string kind;  // "register", "browse", "resolve", "query"
  std::string name;  // the name registered, resolved or queried
  void* context = nullptr;
  DNSServiceRegisterReply onRegister = nullptr;
  DNSServiceBrowseReply onBrowse = nullptr;
  DNSServiceResolveReply onResolve = nullptr;
  DNSServiceQueryRecordReply onQuery = nullptr;
  // Taken from the front, one for each byte read from fds[0], so replies run in the order they
  // were queued.
  std::deque<std::function<DNSServiceErrorType()>> replies;
  // Only a mark: the record stays readable after deallocation, which lets a test check it through
  // a pointer it still holds.
  bool deallocated = false;
};

// The API's reference type is opaque to its callers, so a FakeRef pointer can travel as one and be
// cast back unchanged.
DNSServiceRef asRef(FakeRef* f) { return reinterpret_cast<DNSServiceRef>(f); }
FakeRef* fake(DNSServiceRef r) { return reinterpret_cast<FakeRef*>(r); }

// The scripted service. One at a time (the API table holds plain functions).
struct FakeService {
  // The API functions have no object parameter, so they find the service through this pointer. A
  // test declares the FakeService before the publisher or session, so that it is destroyed last
  // and their final deallocate calls still reach live records.
  static inline FakeService* current = nullptr;
  FakeService() { current = this; }
  ~FakeService() {
    for (auto& r : refs) {
      // An end the test closed itself is set to -1 and skipped here; closing it twice could hit an
      // unrelated socket that was given the same number.
      if (r->fds[0] >= 0) closeSocket(r->fds[0]);
      if (r->fds[1] >= 0) closeSocket(r->fds[1]);
    }
    current = nullptr;
  }

  std::deque<DNSServiceErrorType> registerResults;  // NoError when empty
  // Held by pointer so that a FakeRef keeps its address when the vector grows; the backend and the
  // tests keep raw pointers to them.
  std::vector<std::unique_ptr<FakeRef>> refs;
  std::vector<uint16_t> ports;  // as passed, network byte order
  // Counts the process calls that read a byte; one that finds the far end closed is not counted.
  int processed = 0;

  FakeRef* add(std::string kind, std::string name, void* context) {
    auto r = std::make_unique<FakeRef>();
    EXPECT_TRUE(testing::makeSocketPair(r->fds));
    r->kind = std::move(kind);
    r->name = std::move(name);
    r->context = context;
    refs.push_back(std::move(r));
    return refs.back().get();
  }

  // In order of creation, so [0] is the oldest and back() the newest. The pointers stay owned by
  // refs and are valid as long as the service.
  std::vector<FakeRef*> of(const std::string& kind) {
    std::vector<FakeRef*> out;
    for (auto& r : refs)
      if (r->kind == kind) out.push_back(r.get());
    return out;
  }

  // Queues a reply on `r`, delivered when the loop processes its socket.
  static void reply(FakeRef* r, std::function<DNSServiceErrorType()> fn) {
    // The reply is queued before its byte is sent, so a readable socket has its reply waiting.
    r->replies.push_back(std::move(fn));
    ASSERT_TRUE(testing::sendByte(r->fds[1]));
  }

  static DNSServiceErrorType DNSSD_API doRegister(DNSServiceRef* out, DNSServiceFlags, uint32_t,
                                                  const char* name, const char*, const char*,
                                                  const char*, uint16_t port, uint16_t, const void*,
                                                  DNSServiceRegisterReply cb, void* ctx) {
    auto* s = current;
    s->ports.push_back(port);
    // Every attempt is recorded, refused ones too, while "register" records exist only for
    // accepted ones. Comparing the two counts shows how many attempts failed.
    s->add("register-call", name, ctx);
    DNSServiceErrorType e = kDNSServiceErr_NoError;
    if (!s->registerResults.empty()) {
      e = s->registerResults.front();
      s->registerResults.pop_front();
    }
    // A refusal leaves *out untouched and creates no "register" record.
    if (e != kDNSServiceErr_NoError) return e;
    FakeRef* r = s->add("register", name, ctx);
    r->onRegister = cb;
    *out = asRef(r);
    return e;
  }
  static DNSServiceErrorType DNSSD_API doBrowse(DNSServiceRef* out, DNSServiceFlags, uint32_t,
                                                const char* type, const char*,
                                                DNSServiceBrowseReply cb, void* ctx) {
    FakeRef* r = current->add("browse", type, ctx);
    r->onBrowse = cb;
    *out = asRef(r);
    return kDNSServiceErr_NoError;
  }
  static DNSServiceErrorType DNSSD_API doResolve(DNSServiceRef* out, DNSServiceFlags, uint32_t,
                                                 const char* name, const char*, const char*,
                                                 DNSServiceResolveReply cb, void* ctx) {
    FakeRef* r = current->add("resolve", name, ctx);
    r->onResolve = cb;
    *out = asRef(r);
    return kDNSServiceErr_NoError;
  }
  static DNSServiceErrorType DNSSD_API doQuery(DNSServiceRef* out, DNSServiceFlags, uint32_t,
                                               const char* name, uint16_t, uint16_t,
                                               DNSServiceQueryRecordReply cb, void* ctx) {
    FakeRef* r = current->add("query", name, ctx);
    r->onQuery = cb;
    *out = asRef(r);
    return kDNSServiceErr_NoError;
  }
  static int DNSSD_API doSockFd(DNSServiceRef r) { return fake(r)->fds[0]; }
  static DNSServiceErrorType DNSSD_API doProcess(DNSServiceRef ref) {
    FakeRef* r = fake(ref);
    // Processing a reference after deallocating it is a use after free with the real library; here
    // it fails the test.
    EXPECT_FALSE(r->deallocated);
    if (!testing::receiveByte(r->fds[0])) return kDNSServiceErr_Unknown;  // the service closed it
    ++current->processed;
    if (r->replies.empty()) return kDNSServiceErr_NoError;
    // Taken off the queue before it runs, because the callback may re-enter this fake, for example
    // to deallocate this reference or start another call.
    auto fn = std::move(r->replies.front());
    r->replies.pop_front();
    return fn();
  }
  static void DNSSD_API doDeallocate(DNSServiceRef r) { fake(r)->deallocated = true; }
};

// The order must follow the fields of SdApi. The compiler may not catch a swap of doSockFd and
// doProcess: both take a reference and return an integer.
const SdApi kFakeApi{FakeService::doRegister,  FakeService::doBrowse, FakeService::doResolve,
                     FakeService::doQuery,     FakeService::doSockFd, FakeService::doProcess,
                     FakeService::doDeallocate};

// Writes all events into one list as text, so a test checks their relative order along with their
// content. The callbacks capture this, so the recorder must outlive the publisher.
struct Recorder {
  std::vector<std::string> events;
  PublisherEvents publisher() {
    PublisherEvents e;
    e.established = [this](const std::string& n) { events.push_back("established " + n); };
    e.renamed = [this](const std::string& a, const std::string& b) {
      events.push_back("renamed " + a + " -> " + b);
    };
    e.failed = [this](const std::string& error, bool) { events.push_back("failed " + error); };
    return e;
  }
};

// Runs the loop until `done` holds, bounded.
void runUntil(asio::io_context& io, const std::function<bool()>& done) {
  // At most 500 rounds of 10 ms, about 5 seconds, and less when the loop has no work, as run_for
  // then returns at once. Reaching the bound is not reported, so callers check the result
  // themselves.
  for (int i = 0; i < 500 && !done(); ++i) {
    // A context that ran out of work is stopped, and run_for would return immediately without
    // this.
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
}

// A reply from the register callback, as the service sends when the name is
// published (possibly a name it chose itself).
std::function<DNSServiceErrorType()> published(FakeRef* r, const char* name,
                                               DNSServiceErrorType error = kDNSServiceErr_NoError) {
  // The name is captured as a pointer, not copied, so it must live until the loop delivers the
  // reply; the tests pass literals.
  return [r, name, error] {
    r->onRegister(asRef(r), kDNSServiceFlagsAdd, error, name, "_quillmarsh._tcp.", "local.",
                  r->context);
    return kDNSServiceErr_NoError;
  };
}

TEST(SdPublisher, ReportsTheNamePublishedOnlyWhenTheLoopProcessesTheSocket) {
  // A name the service chose itself counts as a rename; an immediate
  // conflict takes the next alternative name; a conflict reported later
  // re-registers under the next one after deallocating the old registration.
  struct Case {
    const char* what;
    // Answers to the first registration calls, made while startSdPublisher runs; replyName and
    // replyError then describe the single reply sent through the socket.
    std::deque<DNSServiceErrorType> atOnce;
    const char* replyName;
    DNSServiceErrorType replyError;
    std::vector<std::string> want;
    const char* wantName;
  } cases[] = {
      {"plain", {}, "Studio", kDNSServiceErr_NoError, {"established Studio"}, "Studio"},
      {"automatic rename",
       {},
       "Studio (2)",
       kDNSServiceErr_NoError,
       {"renamed Studio -> Studio (2)", "established Studio (2)"},
       "Studio (2)"},
      {"immediate conflicts",
       {kDNSServiceErr_NameConflict, kDNSServiceErr_NameConflict},
       "Studio #3",
       kDNSServiceErr_NoError,
       {"renamed Studio -> Studio #2", "renamed Studio #2 -> Studio #3", "established Studio #3"},
       "Studio #3"},
      {"later conflict",
       {},
       "Studio",
       kDNSServiceErr_NameConflict,
       {"renamed Studio -> Studio #2"},
       "Studio #2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeService svc;
    // With two conflicts queued, the calls for "Studio" and "Studio #2" are refused, and the
    // third, for "Studio #3", finds the queue empty and succeeds.
    svc.registerResults = c.atOnce;
    asio::io_context io;
    Recorder rec;
    std::string error;
    auto p = startSdPublisher(io, kFakeApi, {"Studio", "_quillmarsh._tcp", 4242}, rec.publisher(),
                              &error);
    ASSERT_TRUE(p) << error;
    for (uint16_t port : svc.ports) EXPECT_EQ(port, networkOrder(4242));
    FakeRef* reg = svc.of("register").back();
    FakeService::reply(reg, published(reg, c.replyName, c.replyError));
    EXPECT_EQ(svc.processed, 0);  // nothing before the loop runs
    runUntil(io, [&] { return rec.events.size() >= c.want.size(); });
    EXPECT_EQ(rec.events, c.want);
    // The new registration need not exist yet when the rename is recorded, hence a second wait.
    if (c.replyError == kDNSServiceErr_NameConflict) {
      runUntil(io, [&] { return svc.of("register").size() == 2; });
      ASSERT_EQ(svc.of("register").size(), 2u);
      EXPECT_TRUE(reg->deallocated);
      EXPECT_EQ(svc.of("register")[1]->name, "Studio #2");
    }
    EXPECT_EQ(p->name(), c.wantName);
    p.reset();
    EXPECT_TRUE(svc.of("register").back()->deallocated);  // withdrawn
  }
}

TEST(SdPublisher, ServiceMissingAtStartIsAnErrorNamingIt) {
  for (DNSServiceErrorType e :
       {kSdServiceNotRunning, DNSServiceErrorType{kDNSServiceErr_Unknown}}) {
    FakeService svc;
    // Holds one refusal only: a second attempt inside the call would succeed and return a
    // publisher, so this also checks that starting does not retry.
    svc.registerResults = {e};
    asio::io_context io;
    Recorder rec;
    std::string error;
    EXPECT_FALSE(
        startSdPublisher(io, kFakeApi, {"Studio", "_quillmarsh._tcp", 1}, rec.publisher(), &error));
    EXPECT_NE(error.find(QM_DNSSD_SERVICE_NAME), std::string::npos) << error;
    EXPECT_NE(error.find("not running"), std::string::npos) << error;
  }
}

TEST(SdPublisher, RegistersAgainWhenTheServiceComesBack) {
  FakeService svc;
  asio::io_context io;
  Recorder rec;
  std::string error;
  // The back-off runs from 5 to 20 ms to keep the test short; the default would start at 250 ms.
  auto p =
      startSdPublisher(io, kFakeApi, {"Studio", "_quillmarsh._tcp", 4242}, rec.publisher(), &error,
                       SdRetry{std::chrono::milliseconds(5), std::chrono::milliseconds(20)});
  ASSERT_TRUE(p);
  FakeRef* first = svc.of("register")[0];
  // The service goes away (its end of the socket closes); the next two
  // attempts find it still missing, the third succeeds.
  svc.registerResults = {DNSServiceErrorType{kDNSServiceErr_Unknown}, kSdServiceNotRunning};
  // Closing the far end makes the near one readable with nothing to read, so doProcess returns an
  // error, which is how the publisher learns of the loss.
  closeSocket(first->fds[1]);
  first->fds[1] = -1;
  runUntil(io, [&] { return svc.of("register").size() == 2; });
  ASSERT_EQ(svc.of("register").size(), 2u);
  EXPECT_TRUE(first->deallocated);
  // One call at the start, two refused and one accepted after the loss.
  EXPECT_EQ(svc.of("register-call").size(), 4u);
  FakeRef* again = svc.of("register")[1];
  FakeService::reply(again, published(again, "Studio"));
  runUntil(io, [&] { return !rec.events.empty(); });
  // The first registration never got a reply, so this event belongs to the second; the outage and
  // the refused attempts add no event.
  EXPECT_EQ(rec.events, std::vector<std::string>{"established Studio"});
}

TEST(SdBrowse, ResolvesEachInstanceToItsAddressAndReportsRemoval) {
  FakeService svc;
  asio::io_context io;
  std::vector<FoundService> found;
  std::vector<std::string> removed;
  BrowseEvents e;
  e.resolved = [&](const FoundService& f) { found.push_back(f); };
  e.removed = [&](const std::string& n) { removed.push_back(n); };
  e.failed = [](const std::string& why, bool) { FAIL() << why; };
  std::string error;
  auto b = startSdBrowse(io, kFakeApi, "_quillmarsh._tcp", e, &error);
  ASSERT_TRUE(b) << error;
  FakeRef* browse = svc.of("browse")[0];
  // The replies walk one instance through the chain: browse gives its name, resolve its host and
  // port, query its address. Each step waits for the backend to open the next reference.
  FakeService::reply(browse, [browse] {
    browse->onBrowse(asRef(browse), kDNSServiceFlagsAdd, 3, kDNSServiceErr_NoError, "QM Studio",
                     "_quillmarsh._tcp.", "local.", browse->context);
    return kDNSServiceErr_NoError;
  });
  runUntil(io, [&] { return !svc.of("resolve").empty(); });
  ASSERT_EQ(svc.of("resolve").size(), 1u);
  FakeRef* resolve = svc.of("resolve")[0];
  EXPECT_EQ(resolve->name, "QM Studio");
  // The full name arrives escaped, \032 being a space in decimal, yet the name expected below is
  // the plain one from the browse reply.
  FakeService::reply(resolve, [resolve] {
    resolve->onResolve(asRef(resolve), 0, 3, kDNSServiceErr_NoError,
                       "QM\\032Studio._quillmarsh._tcp.local.", "studio.local.",
                       networkOrder(4242), 0, nullptr, resolve->context);
    return kDNSServiceErr_NoError;
  });
  runUntil(io, [&] { return !svc.of("query").empty(); });
  ASSERT_EQ(svc.of("query").size(), 1u);
  FakeRef* query = svc.of("query")[0];
  EXPECT_EQ(query->name, "studio.local.");
  // One resolve answer is enough, so the reference is released by the time the address query is
  // open.
  EXPECT_TRUE(resolve->deallocated);
  FakeService::reply(query, [query] {
    // The address bytes live only during the callback, so the backend has to read them before it
    // returns.
    const unsigned char a[4] = {10, 77, 0, 1};
    query->onQuery(asRef(query), kDNSServiceFlagsAdd, 3, kDNSServiceErr_NoError, "studio.local.",
                   kDNSServiceType_A, kDNSServiceClass_IN, 4, a, 120, query->context);
    return kDNSServiceErr_NoError;
  });
  runUntil(io, [&] { return !found.empty(); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "QM Studio");
  EXPECT_EQ(found[0].address, "10.77.0.1");
  // Back in host order, although the resolve reply carried it in network order.
  EXPECT_EQ(found[0].port, 4242);
  // Host and domain are reported without the trailing dot the service sends.
  EXPECT_EQ(found[0].hostName, "studio.local");
  EXPECT_EQ(found[0].domain, "local");
  EXPECT_EQ(found[0].interfaceIndex, 3);
  EXPECT_TRUE(query->deallocated);
  // Flags without kDNSServiceFlagsAdd mean the instance has gone.
  FakeService::reply(browse, [browse] {
    browse->onBrowse(asRef(browse), 0, 3, kDNSServiceErr_NoError, "QM Studio", "_quillmarsh._tcp.",
                     "local.", browse->context);
    return kDNSServiceErr_NoError;
  });
  runUntil(io, [&] { return !removed.empty(); });
  EXPECT_EQ(removed, std::vector<std::string>{"QM Studio"});
  b.reset();
  EXPECT_TRUE(browse->deallocated);
}

TEST(SdNames, AlternativeNames) {
  // A DNS label holds 63 bytes. 62 plus the 3 of " #2" would make 65, so the name is cut to 60. In
  // the last case 59 letters and a two-byte character make 61, and a cut at 60 would split that
  // character, so it is dropped whole and the result has 62 bytes.
  const std::string long62(62, 'x');
  struct {
    std::string in, want;
  } cases[] = {
      {"Studio", "Studio #2"},
      {"Studio #2", "Studio #3"},
      {"Studio #9", "Studio #10"},
      {"Studio #", "Studio # #2"},
      {"Room #2b", "Room #2b #2"},
      {long62, std::string(60, 'x') + " #2"},
      {std::string(59, 'x') + "\xc3\xa9", std::string(59, 'x') + " #2"},  // no half character
  };
  for (const auto& c : cases) EXPECT_EQ(alternativeServiceName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qm::dnssd
