// makeAdvertiser and startBrowser where the dns_sd.h service is the system's own DNS-SD
// service (macOS; Linux builds of that backend).

#include "dnssd/advertiser.h"
#include "dnssd/dnssd_sd_advertiser.h"

namespace qm {

std::unique_ptr<Advertiser> makeAdvertiser(asio::io_context& io) { return makeSdAdvertiser(io); }

std::unique_ptr<dnssd::Browser> dnssd::startBrowser(asio::io_context& io, const std::string& type,
                                                    Browser::Handlers handlers,
                                                    std::string* error) {
  return startSdBrowser(io, type, std::move(handlers), error);
}

}  // namespace qm
