// Culling decisions: each one appended as a line of the cull file.
//
// Payload: a JSON object with the string "name" (required), the whole
// number "rating", and the strings "flag" and "color". Line in the cull
// file: rating TAB pick TAB label TAB file-reference LF, where pick is 1 for
// "pick", -1 for "reject", else 0; label is the colour, empty for "none"; and
// the file reference is the stored path of the latest photo received under
// that name, or else the name itself.

#ifndef QM_EXCHANGE_CULL_H_
#define QM_EXCHANGE_CULL_H_

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange/exchange.h"
#include "protocol/connection.h"

namespace qm {

// Appends one decision to the cull file in a single write through
// ex.sideFiles and, once the line is on the drive (or could not be stored),
// logs "CULL <name> r=<rating> pick=<pick> color=<label>", then calls
// `then`. A decision that could not be stored is also reported on standard
// error with the reason, once until one is stored again or the reason
// changes. A payload that is not a JSON object with a string "name" changes
// nothing and calls `then` at once. A TAB, CR or LF inside the label or file
// reference is written to the file as a space, so that every line keeps its
// four fields; the log line shows the name as sent. Never throws.
void handleCull(Exchange& ex, const Bytes& payload, std::function<void()> then = nullptr);

// The rating a decision carries: a JSON number with a whole value in the
// signed 64-bit range, else 0.
int64_t ratingOf(const nlohmann::json& value);

}  // namespace qm

#endif  // QM_EXCHANGE_CULL_H_
