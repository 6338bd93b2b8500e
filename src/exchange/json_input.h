// Strict JSON reading of what devices and the plug-in send: no comments, no
// trailing commas, the whole text must be one JSON value, and a value of the
// wrong type reads as missing.
//
// Only what the handlers use is kept: the kind of the top-level value and,
// for an object, its members with their scalar values. Nested objects and
// arrays are checked for syntax but never built, so memory stays flat
// whatever the nesting or size of a message.

#ifndef QM_EXCHANGE_JSON_INPUT_H_
#define QM_EXCHANGE_JSON_INPUT_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct JsonText {
  nlohmann::json::value_t kind;  // of the top-level value
  // For a top-level object: each member with its value when that is a
  // string, number, boolean or null; an object or array value is kept as
  // null (present, but of no type a handler reads). Of a repeated key the
  // last one counts. Empty otherwise.
  nlohmann::json members = nlohmann::json::object();

  bool isObject() const { return kind == nlohmann::json::value_t::object; }
  bool isArray() const { return kind == nlohmann::json::value_t::array; }
};

// What `text` holds, or nothing when it is not exactly one well-formed JSON
// text. Never throws.
std::optional<JsonText> readJson(std::string_view text);

// The string member `key`, or `fallback` when it is missing or its value is
// not a string.
std::string stringField(const JsonText& doc, const char* key, std::string_view fallback);

}  // namespace qm

#endif  // QM_EXCHANGE_JSON_INPUT_H_
