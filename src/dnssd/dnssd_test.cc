// Tests of the DNS-SD pieces that need no second host: the event-loop
// adapter, and failure reporting when no backend can run.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdlib>
#include <functional>

#include "dnssd/advertiser.h"
#include "dnssd/dnssd_browse.h"
#include "dnssd/dnssd_backend.h"

namespace qm::dnssd {
namespace {

// Runs `body` in a child process with a network namespace of its own whose
// loopback carries multicast, so that what it publishes or holds (the mDNS
// port) never meets another test running beside it. Failures inside the
// child fail the test.
void inPrivateNetwork(const std::function<void()>& body) {
  // A daemon on the machine's bus would carry the service beyond the test.
  if (daemonAnswers(std::chrono::milliseconds(200))) GTEST_SKIP() << "a daemon answers here";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    if (std::system("ip link set lo up && ip link set lo multicast on && "
                    "ip route add 224.0.0.0/4 dev lo") != 0)
      _exit(78);
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

struct PipeFixture : ::testing::Test {
  void SetUp() override { ASSERT_EQ(pipe(fds), 0); }
  void TearDown() override {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2];
  asio::io_context io;
  AsioPoll poll{io};
};

struct WatchLog {
  explicit WatchLog(const AvahiPoll* a) : api(a) {}
  const AvahiPoll* api;
  int calls = 0;
  AvahiWatchEvent last{};
  bool freeInCallback = false;
};

void onWatch(AvahiWatch* w, int fd, AvahiWatchEvent event, void* userdata) {
  auto* log = static_cast<WatchLog*>(userdata);
  ++log->calls;
  log->last = event;
  char buf[16];
  if (event & AVAHI_WATCH_IN) (void)!read(fd, buf, sizeof buf);
  if (log->freeInCallback) log->api->watch_free(w);
}

TEST_F(PipeFixture, WatchReportsReadinessAndMayFreeItselfInItsCallback) {
  const AvahiPoll* api = poll.api();
  WatchLog log{api};
  log.freeInCallback = true;
  AvahiWatch* w = api->watch_new(api, fds[0], AVAHI_WATCH_IN, onWatch, &log);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.last, AVAHI_WATCH_IN);
  // Freed: further data calls nobody.
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.calls, 1);
}

TEST_F(PipeFixture, ReadAndWriteWatchesOnOneDescriptorAndUpdates) {
  const AvahiPoll* api = poll.api();
  WatchLog reader{api}, writer{api};
  // The bus library watches one descriptor twice, once per direction.
  AvahiWatch* r = api->watch_new(api, fds[0], AVAHI_WATCH_IN, onWatch, &reader);
  AvahiWatch* r2 = api->watch_new(api, fds[0], AvahiWatchEvent(0), onWatch, &writer);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r2, nullptr);
  AvahiWatch* w = api->watch_new(api, fds[1], AVAHI_WATCH_OUT, onWatch, &writer);
  ASSERT_NE(w, nullptr);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_GT(writer.calls, 0);  // a pipe is writable at once
  EXPECT_EQ(writer.last, AVAHI_WATCH_OUT);
  api->watch_update(w, AvahiWatchEvent(0));  // no longer interested
  const int before = writer.calls;
  ASSERT_EQ(write(fds[1], "z", 1), 1);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(writer.calls, before);
  EXPECT_EQ(reader.calls, 1);
  api->watch_free(w);
  api->watch_free(r2);
  api->watch_free(r);
}

struct TimeoutLog {
  explicit TimeoutLog(const AvahiPoll* a) : api(a) {}
  const AvahiPoll* api;
  std::vector<std::chrono::steady_clock::time_point> fired;
  bool freeInCallback = false;
};

void onTimeout(AvahiTimeout* t, void* userdata) {
  auto* log = static_cast<TimeoutLog*>(userdata);
  log->fired.push_back(std::chrono::steady_clock::now());
  if (log->freeInCallback) log->api->timeout_free(t);
}

timeval wallClockIn(std::chrono::milliseconds d) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  long long us = tv.tv_usec + std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  tv.tv_sec += us / 1000000;
  tv.tv_usec = us % 1000000;
  return tv;
}

TEST(AsioPollTimeout, AbsoluteWallClockTimeFiresOnceAndCanBeDisarmed) {
  asio::io_context io;
  AsioPoll poll(io);
  const AvahiPoll* api = poll.api();
  TimeoutLog log{api};
  log.freeInCallback = true;
  const auto start = std::chrono::steady_clock::now();
  timeval at = wallClockIn(std::chrono::milliseconds(80));
  api->timeout_new(api, &at, onTimeout, &log);
  // A past time fires at once; a null time never fires.
  TimeoutLog past{api}, never{api};
  timeval before = wallClockIn(std::chrono::milliseconds(-1000));
  AvahiTimeout* p = api->timeout_new(api, &before, onTimeout, &past);
  AvahiTimeout* n = api->timeout_new(api, nullptr, onTimeout, &never);
  // Re-armed then disarmed: never fires.
  TimeoutLog disarmed{api};
  timeval soon = wallClockIn(std::chrono::milliseconds(10));
  AvahiTimeout* d = api->timeout_new(api, &soon, onTimeout, &disarmed);
  api->timeout_update(d, nullptr);
  io.run_for(std::chrono::milliseconds(200));
  ASSERT_EQ(log.fired.size(), 1u);
  const auto waited = log.fired[0] - start;
  EXPECT_GE(waited, std::chrono::milliseconds(70));
  EXPECT_LT(waited, std::chrono::milliseconds(180));
  EXPECT_EQ(past.fired.size(), 1u);
  EXPECT_TRUE(never.fired.empty());
  EXPECT_TRUE(disarmed.fired.empty());
  api->timeout_free(p);
  api->timeout_free(n);
  api->timeout_free(d);
}

// Holds the mDNS port on both address families without address sharing, as
// another program might; released on destruction.
struct ExclusiveMdnsPort {
  ExclusiveMdnsPort() {
    v4 = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    ok = bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    v6 = socket(AF_INET6, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_port = htons(5353);
    ok = ok && bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  }
  ~ExclusiveMdnsPort() {
    close(v4);
    close(v6);
  }
  int v4, v6;
  bool ok;
};

TEST(Advertiser, NoBackendReportsFailureFromTheLoopNotFromPublish) {
  inPrivateNetwork([] {
    ExclusiveMdnsPort held;
    ASSERT_TRUE(held.ok);
    asio::io_context io;
    std::vector<std::string> failures;
    auto adv = makeAdvertiser(io);
    adv->publish("qm-unit", "_quillmarsh._tcp", 4242,
                 [&](const std::string& e) { failures.push_back(e); });
    EXPECT_TRUE(failures.empty());
    io.run_for(std::chrono::milliseconds(200));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("mDNS"), std::string::npos) << failures[0];
  });
}

TEST(Advertiser, EmptyNameTakesTheHostNameAndWithdrawEndsAllCallbacks) {
  inPrivateNetwork([] {
    asio::io_context io;
    int failures = 0;
    auto adv = makeAdvertiser(io);
    adv->publish("", "_quillmarsh._tcp", 4242, [&](const std::string&) { ++failures; });
    EXPECT_FALSE(adv->publishedName().empty());  // the host name
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(failures, 0);
    adv->withdraw();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(failures, 0);
  });
}

// Publisher and browser in one process over the loopback interface (the test
// namespace routes multicast over it). Withdrawing frees a running embedded
// stack with a registered group in a process that also links the client
// library: the case that crashes when the two libraries' symbols meet.
TEST(Browse, FindsAPublishedServiceAndSeesItWithdrawn) {
  inPrivateNetwork([] {
    asio::io_context io;
    const std::string type = "_qmunit._tcp";
    std::string published;
    std::optional<FoundService> found;
    bool removed = false;
    auto adv = makeAdvertiser(io);
    adv->setPublishedHandler([&](const std::string& n) { published = n; });
    adv->publish("QM Unit", type, 4242, [](const std::string& e) { FAIL() << e; });
    Browser::Handlers h;
    h.resolved = [&](const FoundService& f) {
      if (f.name == "QM Unit" && !found) found = f;
    };
    h.removed = [&](const std::string& n) { removed = removed || n == "QM Unit"; };
    h.failed = [](const std::string& e) { FAIL() << e; };
    std::string error;
    auto browser = startBrowser(io, type, h, &error);
    ASSERT_NE(browser, nullptr) << error;
    EXPECT_EQ(browser->backend(), "embedded");
    const auto until = [&](auto done, std::chrono::seconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < deadline)
        io.run_for(std::chrono::milliseconds(20));
    };
    until([&] { return found.has_value() && !published.empty(); }, std::chrono::seconds(10));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(published, "QM Unit");
    EXPECT_EQ(adv->publishedName(), "QM Unit");
    EXPECT_EQ(found->type, type);
    EXPECT_EQ(found->port, 4242);
    EXPECT_FALSE(found->address.empty());
    adv->withdraw();
    until([&] { return removed; }, std::chrono::seconds(3));
    EXPECT_TRUE(removed);
  });
}

}  // namespace
}  // namespace qm::dnssd
