// The receiver's advertiser (see advertiser.h): picks the backend at
// publish time and moves to the embedded stack when the daemon goes away.
//
// Backend events arrive inside the mDNS libraries' callbacks; anything that
// destroys a backend is posted to the loop first, and carries the backend's
// generation so a stale event cannot tear down its successor.

#include "dnssd/advertiser.h"

#include <asio.hpp>

#include "dnssd/dnssd_backend.h"
#include "platform/process.h"

namespace qm {
namespace {

using namespace qm::dnssd;

constexpr auto kDaemonCheck = std::chrono::milliseconds(500);

struct AdvertiserCore : std::enable_shared_from_this<AdvertiserCore> {
  explicit AdvertiserCore(asio::io_context& io) : io(io), poll(io) {}
  ~AdvertiserCore() { publisher.reset(); }  // before the poll goes

  asio::io_context& io;
  AsioPoll poll;
  std::unique_ptr<Publisher> publisher;
  unsigned generation = 0;
  ServiceEntry service;  // its name is the one in use, after any renaming
  Advertiser::FailureHandler onFailure;
  Advertiser::PublishedHandler onPublished;
  bool withdrawn = false;
  bool failed = false;

  // False, with `*error` set, when neither backend can take the service.
  bool start(std::string* error) {
    std::string daemonError = "no mDNS daemon answers";
    if (daemonAnswers(kDaemonCheck)) {
      if (install(startDaemonPublisher(poll, service, events(), &daemonError))) return true;
      note(daemonError + "; using the embedded mDNS stack");
    }
    return startEmbedded(daemonError, error);
  }

  // `why` says why the daemon is not used. False, with `*error` set, when
  // the embedded stack cannot run either.
  bool startEmbedded(const std::string& why, std::string* error) {
    std::string embeddedError;
    if (install(startEmbeddedPublisher(poll, service, events(), &embeddedError))) return true;
    failed = true;
    *error = "cannot advertise the service (" + why + "; " + embeddedError + ")";
    note(*error);
    return false;
  }

  // Says nothing on success: standard error carries only warnings and
  // errors, and the port is never printed (devices learn it only from the
  // advertisement).
  bool install(std::unique_ptr<Publisher> p) {
    if (!p) return false;
    publisher = std::move(p);
    return true;
  }

  PublisherEvents events() {
    const unsigned gen = ++generation;
    std::weak_ptr<AdvertiserCore> weak = weak_from_this();
    PublisherEvents e;
    e.established = [weak, gen](const std::string& n) {
      auto self = weak.lock();
      if (!self || self->withdrawn || gen != self->generation) return;
      self->service.name = n;
      if (self->onPublished) self->onPublished(n);
    };
    e.renamed = [weak, gen](const std::string& from, const std::string& to) {
      auto self = weak.lock();
      if (!self || gen != self->generation) return;
      self->service.name = to;
      note("name \"" + from + "\" is taken; trying \"" + to + "\"");
    };
    e.failed = [weak, gen](const std::string& error, bool lostDaemon) {
      auto self = weak.lock();
      if (!self) return;
      // Never destroy a backend inside its own callback.
      asio::post(self->io, [weak, gen, error, lostDaemon] {
        auto self = weak.lock();
        if (!self || self->withdrawn || gen != self->generation) return;
        self->publisher.reset();
        if (lostDaemon) {
          note(error + "; moving to the embedded mDNS stack");
          if (std::string why; !self->startEmbedded(error, &why)) self->report(why);
        } else {
          self->fail("cannot advertise the service: " + error);
        }
      });
    };
    return e;
  }

  void fail(const std::string& error) {
    if (failed || withdrawn) return;
    failed = true;
    note(error);
    report(error);
  }

  // Hands a failure found on the loop to the owner, from a posted task.
  void report(const std::string& error) {
    asio::post(io, [weak = weak_from_this(), error] {
      auto self = weak.lock();
      if (self && !self->withdrawn && self->onFailure) self->onFailure(error);
    });
  }
};

class DnssdAdvertiser : public Advertiser {
 public:
  explicit DnssdAdvertiser(asio::io_context& io) : core_(std::make_shared<AdvertiserCore>(io)) {}
  ~DnssdAdvertiser() override { withdraw(); }

  void setPublishedHandler(PublishedHandler handler) override {
    core_->onPublished = std::move(handler);
  }

  bool publish(const std::string& name, const std::string& type, uint16_t port,
               FailureHandler onFailure, std::string* error) override {
    if (core_->publisher || core_->withdrawn || core_->failed) return true;
    const std::string normal = chooseServiceName(name, platform::hostName());
    core_->service = ServiceEntry{normal, type, port};
    core_->onFailure = std::move(onFailure);
    return core_->start(error);
  }

  void withdraw() override {
    if (core_->withdrawn) return;
    core_->withdrawn = true;
    ++core_->generation;
    core_->publisher.reset();
  }

  std::string publishedName() const override { return core_->service.name; }

 private:
  std::shared_ptr<AdvertiserCore> core_;
};

}  // namespace

std::unique_ptr<Advertiser> makeAdvertiser(asio::io_context& io) {
  return std::make_unique<DnssdAdvertiser>(io);
}

}  // namespace qm
