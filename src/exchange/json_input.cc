// Strict JSON reading; see json_input.h.

#include "exchange/json_input.h"

#include <cstddef>

namespace qm {
namespace {

using json = nlohmann::json;

// A SAX consumer that records the top-level kind and the top-level members'
// scalar values, and only counts the depth below them.
class TopLevelReader {
 public:
  explicit TopLevelReader(JsonText* out) : out_(out) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v); }
  bool string(json::string_t& v) { return scalar(std::move(v)); }
  bool binary(json::binary_t&) { return scalar(nullptr); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Only a key at depth 1 is kept. In {"a":{"b":1}} the key b arrives at depth 2 and is passed
  // over, so key_ still says a.
  bool key(json::string_t& k) {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // At depth 0 the scalar is the whole text, so only its kind is recorded. Elements of a top-level
  // array also arrive at depth 1; the object check keeps them out of members.
  bool scalar(json v) {
    if (depth_ == 0) {
      out_->kind = v.type();
    } else if (depth_ == 1 && out_->isObject()) {
      out_->members[key_] = std::move(v);
    }
    return true;
  }
  // The depth tested is the one outside the container. In {"a":[1,2]} the object sets the kind at
  // 0, the array stores a as null at 1, and its numbers arrive at 2 and are ignored.
  bool open(json::value_t kind) {
    if (depth_ == 0) {
      out_->kind = kind;
    } else if (depth_ == 1 && out_->isObject()) {
      // Assigned even when the key is already there, so {"a":1,"a":[2]} ends with null and not
      // with the earlier 1.
      out_->members[key_] = nullptr;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  JsonText* out_;
  std::size_t depth_ = 0;
  std::string key_;
};

}  // namespace

std::optional<JsonText> readJson(std::string_view text) {
  // Members filled in before a syntax error stay in this local and never reach the caller.
  JsonText doc{json::value_t::discarded};
  try {
    TopLevelReader reader(&doc);
    if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;  // out of memory on a huge member: treated as unreadable
  }
  return doc;
}

std::string stringField(const JsonText& doc, const char* key, std::string_view fallback) {
  auto it = doc.members.find(key);
  if (it == doc.members.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

}  // namespace qm
