// Strict JSON reading; see json_input.h.

#include "exchange/json_input.h"

namespace qm {

std::optional<nlohmann::json> parseJson(std::string_view text) {
  try {
    nlohmann::json value = nlohmann::json::parse(text, /*cb=*/nullptr,
                                                 /*allow_exceptions=*/false,
                                                 /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;  // out of memory on a huge text: treated as unreadable
  }
}

std::string stringField(const nlohmann::json& obj, const char* key,
                        std::string_view fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

}  // namespace qm
