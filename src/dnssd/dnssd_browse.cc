// Browsing and resolving (see dnssd_browse.h): the daemon when it answers,
// else the embedded stack; a daemon lost while browsing is replaced by the
// embedded stack. Backend teardown is posted to the loop, never done inside
// a backend's own callback.

#include "dnssd/dnssd_browse.h"

#include <asio.hpp>

#include "dnssd/dnssd_backend.h"

namespace qm::dnssd {
namespace {

constexpr auto kDaemonCheck = std::chrono::milliseconds(500);

struct BrowserCore : std::enable_shared_from_this<BrowserCore> {
  BrowserCore(asio::io_context& io, std::string type, Browser::Handlers handlers)
      : io(io), poll(io), type(std::move(type)), handlers(std::move(handlers)) {}
  ~BrowserCore() { session.reset(); }  // before the poll goes

  asio::io_context& io;
  AsioPoll poll;
  std::string type;
  Browser::Handlers handlers;
  std::unique_ptr<BrowseSession> session;
  std::string backend;
  unsigned generation = 0;

  bool start(std::string* error) {
    if (daemonAnswers(kDaemonCheck)) {
      session = startDaemonBrowse(poll, type, events(), error);
      if (session) {
        backend = "daemon";
        return true;
      }
    }
    return startEmbedded(error);
  }

  bool startEmbedded(std::string* error) {
    session = startEmbeddedBrowse(poll, type, events(), error);
    backend = session ? "embedded" : "";
    return session != nullptr;
  }

  // Every event goes through the loop, so no handler runs inside a library
  // call made by start(), and handlers may destroy the Browser.
  BrowseEvents events() {
    const unsigned gen = ++generation;
    std::weak_ptr<BrowserCore> weak = weak_from_this();
    auto later = [weak, gen](auto fn) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->io, [weak, gen, fn = std::move(fn)] {
        auto self = weak.lock();
        if (self && gen == self->generation) fn(*self);
      });
    };
    BrowseEvents e;
    e.resolved = [later](const FoundService& f) {
      later([f](BrowserCore& self) {
        if (self.handlers.resolved) self.handlers.resolved(f);
      });
    };
    e.removed = [later](const std::string& name) {
      later([name](BrowserCore& self) {
        if (self.handlers.removed) self.handlers.removed(name);
      });
    };
    e.failed = [later](const std::string& error, bool lostDaemon) {
      later([error, lostDaemon](BrowserCore& self) {
        self.session.reset();
        std::string why = error;
        if (lostDaemon && self.startEmbedded(&why)) return;
        ++self.generation;
        if (self.handlers.failed) self.handlers.failed(why);
      });
    };
    return e;
  }
};

class BrowserImpl : public Browser {
 public:
  explicit BrowserImpl(std::shared_ptr<BrowserCore> core) : core_(std::move(core)) {}
  std::string backend() const override { return core_->backend; }

 private:
  std::shared_ptr<BrowserCore> core_;
};

}  // namespace

std::unique_ptr<Browser> startBrowser(asio::io_context& io, const std::string& type,
                                      Browser::Handlers handlers, std::string* error) {
  auto core = std::make_shared<BrowserCore>(io, type, std::move(handlers));
  std::string why;
  if (!core->start(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  return std::make_unique<BrowserImpl>(std::move(core));
}

}  // namespace qm::dnssd
