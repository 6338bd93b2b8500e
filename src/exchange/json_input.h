// Strict JSON reading of what devices and the plug-in send: no comments, no
// trailing commas, the whole text must be one JSON value, and a value of the
// wrong type reads as missing.

#ifndef QM_EXCHANGE_JSON_INPUT_H_
#define QM_EXCHANGE_JSON_INPUT_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The value `text` holds, or nothing when it is not exactly one well-formed
// JSON text. Never throws.
std::optional<nlohmann::json> parseJson(std::string_view text);

// The string at `key` of the object `obj`, or `fallback` when the key is
// missing or its value is not a string.
std::string stringField(const nlohmann::json& obj, const char* key,
                        std::string_view fallback);

}  // namespace qm

#endif  // QM_EXCHANGE_JSON_INPUT_H_
