// The advertiser over the system's dns_sd.h service (dnssd_sd_advertiser.cc).
// makeAdvertiser hands it out directly where that service is the system's
// one (dnssd_sd_choice.cc), or when no better service is found (Windows).

#ifndef QM_DNSSD_DNSSD_SD_ADVERTISER_H_
#define QM_DNSSD_DNSSD_SD_ADVERTISER_H_

#include <memory>

#include "dnssd/advertiser.h"

namespace qm {

std::unique_ptr<Advertiser> makeSdAdvertiser(asio::io_context& io);

}  // namespace qm

#endif  // QM_DNSSD_DNSSD_SD_ADVERTISER_H_
