// The status file the plug-in reads: whether a device is connected, its
// camera's name and the absolute output folder, replaced whole every time.

#ifndef QM_EXCHANGE_STATUS_H_
#define QM_EXCHANGE_STATUS_H_

#include <string>

#include "exchange/exchange.h"

namespace qm {

// Writes {"connected":…,"camera":…,"folder":…} to the status file through
// ex.sideFiles: replaced whole, and after a power cut the previous document
// or the new one. Failures are ignored. A document equal to the last one
// written is not written again while the file still has its size.
void writeStatus(Exchange& ex, bool connected, const std::string& camera);

}  // namespace qm

#endif  // QM_EXCHANGE_STATUS_H_
