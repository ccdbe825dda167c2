#pragma once
// The Unicode classes and case mapping the chunk ranking needs, from ICU.

#include <string>
#include <string_view>

namespace attachments {

// Alphabetic, or numeric (general category Nd, Nl or No).
[[nodiscard]] bool is_alphanumeric(char32_t cp);

// Full Unicode lower-casing (SpecialCasing included, language-neutral) of
// UTF-8 text into `out`, which is replaced. Pure ASCII takes a fast path.
void lower_case_into(std::string_view text, std::string& out);

}  // namespace attachments
