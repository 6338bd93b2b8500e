// The advertiser and the browser over the system's dns_sd.h service (macOS,
// Windows without its own DNS-SD API, and Linux when so configured):
// one backend, which keeps the registration itself when the service goes
// away and comes back. See advertiser.h and dnssd_browse.h.

#include <asio.hpp>

#include "dnssd/advertiser.h"
#include "dnssd/dnssd_browse.h"
#include "dnssd/dnssd_sd.h"
#include "dnssd/dnssd_sd_advertiser.h"
#include "platform/process.h"

namespace qm {
namespace {

using namespace qm::dnssd;

class SdAdvertiser : public Advertiser {
 public:
  explicit SdAdvertiser(asio::io_context& io) : io_(io) {}
  ~SdAdvertiser() override { withdraw(); }

  void setPublishedHandler(PublishedHandler handler) override { onPublished_ = std::move(handler); }

  bool publish(const std::string& name, const std::string& type, uint16_t port,
               FailureHandler onFailure, std::string* error) override {
    if (publisher_ || *withdrawn_ || failed_) return true;
    const std::string normal = chooseServiceName(name, platform::hostName());
    name_ = normal;
    onFailure_ = std::move(onFailure);
    std::string why;
    publisher_ =
        startSdPublisher(io_, systemSdApi(), ServiceEntry{normal, type, port}, events(), &why);
    if (publisher_) return true;
    failed_ = true;
    *error = "cannot advertise the service: " + why;
    note(*error);
    return false;
  }

  void withdraw() override {
    if (*withdrawn_) return;
    *withdrawn_ = true;
    publisher_.reset();
  }

  std::string publishedName() const override { return name_; }

 private:
  // Events arrive only while the publisher lives, which this object owns.
  PublisherEvents events() {
    PublisherEvents e;
    e.established = [this](const std::string& n) {
      name_ = n;
      if (onPublished_) onPublished_(n);
    };
    e.renamed = [this](const std::string& from, const std::string& to) {
      name_ = to;
      note("name \"" + from + "\" is taken; trying \"" + to + "\"");
    };
    e.failed = [this](const std::string& error, bool) {
      // Never destroy the publisher inside its own callback.
      asio::post(io_, [this, gone = withdrawn_, error] {
        if (*gone) return;
        publisher_.reset();
        fail("cannot advertise the service: " + error);
      });
    };
    return e;
  }

  void fail(const std::string& error) {
    if (failed_ || *withdrawn_) return;
    failed_ = true;
    reportFailure(io_, error, withdrawn_, onFailure_);
  }

  asio::io_context& io_;
  std::unique_ptr<Publisher> publisher_;
  std::string name_;
  FailureHandler onFailure_;
  PublishedHandler onPublished_;
  // Shared with posted tasks: true once withdrawn or destroyed.
  std::shared_ptr<bool> withdrawn_ = std::make_shared<bool>(false);
  bool failed_ = false;
};

}  // namespace

void dnssd::reportFailure(asio::io_context& io, const std::string& error,
                          std::shared_ptr<const bool> gone, Advertiser::FailureHandler onFailure) {
  note(error);
  asio::post(io, [gone = std::move(gone), onFailure = std::move(onFailure), error] {
    if (!*gone && onFailure) onFailure(error);
  });
}

namespace {

class SdBrowser : public dnssd::Browser {
 public:
  explicit SdBrowser(std::unique_ptr<BrowseSession> session) : session_(std::move(session)) {}
  std::string backend() const override { return "dns_sd"; }

 private:
  std::unique_ptr<BrowseSession> session_;
};

}  // namespace

std::unique_ptr<Advertiser> makeSdAdvertiser(asio::io_context& io) {
  return std::make_unique<SdAdvertiser>(io);
}

namespace dnssd {

std::unique_ptr<Browser> startSdBrowser(asio::io_context& io, const std::string& type,
                                        Browser::Handlers handlers, std::string* error) {
  BrowseEvents e;
  e.resolved = handlers.resolved;
  e.removed = handlers.removed;
  auto failed = handlers.failed;
  e.failed = [failed](const std::string& why, bool) {
    if (failed) failed(why);
  };
  auto session = startSdBrowse(io, systemSdApi(), type, std::move(e), error);
  if (!session) return nullptr;
  return std::make_unique<SdBrowser>(std::move(session));
}

}  // namespace dnssd
}  // namespace qm
