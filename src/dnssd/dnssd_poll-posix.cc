// AvahiPoll over Asio (see dnssd_poll.h).

#include "dnssd/dnssd_poll.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>

// The library declares these records opaque; this file defines them.
struct AvahiWatch {
  struct Impl;
  std::shared_ptr<Impl> impl;
};

struct AvahiTimeout {
  struct Impl;
  std::shared_ptr<Impl> impl;
};

struct AvahiWatch::Impl : std::enable_shared_from_this<AvahiWatch::Impl> {
  Impl(asio::io_context& io, int fd, int ownFd) : sd(io, ownFd), fd(fd) {}

  // Waits on a duplicate of the library's descriptor: the bus library keeps
  // separate read and write watches on one descriptor, and the reactor
  // accepts each descriptor number only once.
  asio::posix::stream_descriptor sd;
  int fd;
  AvahiWatchEvent wanted = AvahiWatchEvent(0);
  AvahiWatchEvent seen = AvahiWatchEvent(0);  // of the callback in progress
  unsigned generation = 0;
  bool dead = false;
  AvahiWatchCallback callback = nullptr;
  void* userdata = nullptr;
  AvahiWatch* self = nullptr;

  void arm() {
    if (wanted & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP))
      armOne(asio::posix::stream_descriptor::wait_read);
    if (wanted & AVAHI_WATCH_OUT) armOne(asio::posix::stream_descriptor::wait_write);
  }

  void armOne(asio::posix::stream_descriptor::wait_type direction) {
    sd.async_wait(direction, [impl = shared_from_this(), gen = generation,
                              direction](const std::error_code& ec) {
      impl->onReady(ec, gen, direction);
    });
  }

  void onReady(const std::error_code& ec, unsigned gen,
               asio::posix::stream_descriptor::wait_type direction) {
    if (dead || gen != generation) return;
    if (ec == asio::error::operation_aborted) return;
    pollfd p{sd.native_handle(), 0, 0};
    if (wanted & AVAHI_WATCH_IN) p.events |= POLLIN;
    if (wanted & AVAHI_WATCH_OUT) p.events |= POLLOUT;
    if (::poll(&p, 1, 0) < 0) p.revents = 0;
    int events = 0;
    if (p.revents & POLLIN) events |= AVAHI_WATCH_IN;
    if (p.revents & POLLOUT) events |= AVAHI_WATCH_OUT;
    if (p.revents & (POLLERR | POLLNVAL)) events |= AVAHI_WATCH_ERR;
    if (p.revents & POLLHUP) events |= AVAHI_WATCH_HUP;
    // A failed wait is reported as an error condition, once: re-arming it
    // would fail again at once and spin.
    if (ec) events |= AVAHI_WATCH_ERR;
    // Each direction reports only its own readiness (and error or hang-up);
    // the other direction has its own pending wait.
    events &= direction == asio::posix::stream_descriptor::wait_write ? ~AVAHI_WATCH_IN
                                                                      : ~AVAHI_WATCH_OUT;
    if (events != 0) {
      auto keep = shared_from_this();  // the callback may free the watch
      seen = AvahiWatchEvent(events);
      callback(self, fd, seen, userdata);
      if (dead || gen != generation) return;
      seen = AvahiWatchEvent(0);
    }
    if (ec) return;  // until the library updates the watch
    armOne(direction);
  }

  void stop() {
    ++generation;
    std::error_code ignored;
    sd.cancel(ignored);
  }
};

struct AvahiTimeout::Impl : std::enable_shared_from_this<AvahiTimeout::Impl> {
  explicit Impl(asio::io_context& io) : timer(io) {}

  asio::steady_timer timer;
  unsigned generation = 0;
  bool dead = false;
  AvahiTimeoutCallback callback = nullptr;
  void* userdata = nullptr;
  AvahiTimeout* self = nullptr;

  // `tv` is an absolute wall-clock time (gettimeofday); null disarms.
  void set(const struct timeval* tv) {
    ++generation;
    timer.cancel();
    if (!tv) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    const long long delayUs = (static_cast<long long>(tv->tv_sec) - now.tv_sec) * 1000000LL +
                              (static_cast<long long>(tv->tv_usec) - now.tv_usec);
    timer.expires_after(std::chrono::microseconds(delayUs > 0 ? delayUs : 0));
    timer.async_wait([impl = shared_from_this(), gen = generation](const std::error_code& ec) {
      impl->onExpired(ec, gen);
    });
  }

  void onExpired(const std::error_code& ec, unsigned gen) {
    if (dead || gen != generation || ec == asio::error::operation_aborted) return;
    // A timeout fires once; the callback re-arms it when it wants more.
    ++generation;
    auto keep = shared_from_this();
    callback(self, userdata);
  }
};

namespace qm::dnssd {
namespace {

asio::io_context& ioOf(const AvahiPoll* api) {
  return static_cast<AsioPoll*>(api->userdata)->io();
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event,
                     AvahiWatchCallback callback, void* userdata) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  auto* w = new AvahiWatch;
  try {
    w->impl = std::make_shared<AvahiWatch::Impl>(ioOf(api), fd, own);
  } catch (const std::system_error&) {  // the reactor refused the descriptor
    ::close(own);
    delete w;
    return nullptr;
  }
  w->impl->wanted = event;
  w->impl->callback = callback;
  w->impl->userdata = userdata;
  w->impl->self = w;
  w->impl->arm();
  return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) {
  w->impl->stop();
  w->impl->wanted = event;
  w->impl->arm();
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) { return w->impl->seen; }

void watchFree(AvahiWatch* w) {
  w->impl->dead = true;
  w->impl->stop();
  std::error_code ignored;
  w->impl->sd.close(ignored);  // the duplicate only; the library owns `fd`
  delete w;
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv,
                         AvahiTimeoutCallback callback, void* userdata) {
  auto* t = new AvahiTimeout;
  t->impl = std::make_shared<AvahiTimeout::Impl>(ioOf(api));
  t->impl->callback = callback;
  t->impl->userdata = userdata;
  t->impl->self = t;
  t->impl->set(tv);
  return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) { t->impl->set(tv); }

void timeoutFree(AvahiTimeout* t) {
  t->impl->dead = true;
  t->impl->set(nullptr);
  delete t;
}

}  // namespace

AsioPoll::AsioPoll(asio::io_context& io) : io_(io) {
  api_.userdata = this;
  api_.watch_new = watchNew;
  api_.watch_update = watchUpdate;
  api_.watch_get_events = watchGetEvents;
  api_.watch_free = watchFree;
  api_.timeout_new = timeoutNew;
  api_.timeout_update = timeoutUpdate;
  api_.timeout_free = timeoutFree;
}

AsioPoll::~AsioPoll() = default;

}  // namespace qm::dnssd
