// Culling decisions; see cull.h.

#include "exchange/cull.h"

#include <cmath>
#include <limits>

#include "exchange/json_input.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace qm {
namespace {

// A field of the tab-separated line: TAB, CR and LF would split a field or
// a line, so each becomes a space.
std::string tsvField(std::string value) {
  for (char& c : value) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return value;
}

int pickOf(const std::string& flag) {
  if (flag == "pick") return 1;
  if (flag == "reject") return -1;
  return 0;
}

}  // namespace

int64_t ratingOf(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<int64_t>();
  }
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? static_cast<int64_t>(u)
               : 0;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // [-2^63, 2^63): both bounds are exact doubles.
    constexpr double kLow = -9223372036854775808.0;
    constexpr double kHigh = 9223372036854775808.0;
    if (std::isfinite(d) && std::trunc(d) == d && d >= kLow && d < kHigh) {
      return static_cast<int64_t>(d);
    }
  }
  return 0;
}

namespace {

// A decision not stored is said once per reason, so a flood of decisions
// into a broken cull file does not flood standard error.
void reportOutcome(Exchange& ex, const fs::AppendOutcome& outcome) {
  if (outcome.stored) {
    ex.cullFileProblem.clear();
    return;
  }
  if (outcome.problem == ex.cullFileProblem) return;
  ex.cullFileProblem = outcome.problem;
  logError("cull decision not stored in " + ex.cullFile + ": " + outcome.problem + "\n");
}

}  // namespace

void handleCull(Exchange& ex, const Bytes& payload, std::function<void()> then) {
  auto ignore = [&then] {
    if (then) then();
  };
  std::string_view json(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::optional<JsonText> doc = readJson(json);
  if (!doc || !doc->isObject()) return ignore();
  auto nameIt = doc->members.find("name");
  if (nameIt == doc->members.end() || !nameIt->is_string()) return ignore();
  const std::string name = nameIt->get<std::string>();

  auto ratingIt = doc->members.find("rating");
  const int64_t rating = ratingIt == doc->members.end() ? 0 : ratingOf(*ratingIt);
  const int pick = pickOf(stringField(*doc, "flag", "none"));
  std::string label = stringField(*doc, "color", "none");
  if (label == "none") label.clear();

  const std::string* saved = ex.savedPathOf ? ex.savedPathOf(name) : nullptr;
  const std::string& reference = saved ? *saved : name;

  const std::string line = std::to_string(rating) + '\t' + std::to_string(pick) + '\t' +
                           tsvField(label) + '\t' + tsvField(reference) + '\n';
  // One write on a file opened for appending: the line lands whole at the end,
  // and a reader never sees half of it. A line that does not fit (a full
  // disk) is taken back whole, so the next one starts on a line of its own.
  // The CULL line follows only once the line is on the drive.
  std::string said = "CULL " + name + " r=" + std::to_string(rating) +
                     " pick=" + std::to_string(pick) + " color=" + label;
  ex.sideFiles->append(ex.cullFile, line,
                       [&ex, said = std::move(said), then = std::move(then)](
                           const fs::AppendOutcome& outcome) {
                         reportOutcome(ex, outcome);
                         log(said);
                         if (then) then();
                       });
}

}  // namespace qm
