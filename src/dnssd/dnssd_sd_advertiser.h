// The advertiser and the browser over the system's dns_sd.h service
// (dnssd_sd_advertiser.cc). makeAdvertiser and startBrowser hand them out
// directly where that service is the system's one (dnssd_sd_choice.cc), or
// when no better service is found (Windows).

#ifndef QM_DNSSD_DNSSD_SD_ADVERTISER_H_
#define QM_DNSSD_DNSSD_SD_ADVERTISER_H_

#include <memory>
#include <string>

#include "dnssd/advertiser.h"
#include "dnssd/dnssd_browse.h"

namespace qm {

std::unique_ptr<Advertiser> makeSdAdvertiser(asio::io_context& io);

namespace dnssd {

// The browser over the system's dns_sd.h service, with the contract of
// startBrowser (dnssd_browse.h), which hands it out where that service is
// the one to use.
std::unique_ptr<Browser> startSdBrowser(asio::io_context& io, const std::string& type,
                                        Browser::Handlers handlers, std::string* error);

// An advertiser's failure: notes `error`, then hands it to `onFailure` from
// the loop, unless `*gone` is true by then (the advertiser was withdrawn or
// destroyed meanwhile).
void reportFailure(asio::io_context& io, const std::string& error,
                   std::shared_ptr<const bool> gone, Advertiser::FailureHandler onFailure);

}  // namespace dnssd

}  // namespace qm

#endif  // QM_DNSSD_DNSSD_SD_ADVERTISER_H_
