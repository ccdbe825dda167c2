#pragma once
// The user message that carries an applied steering instruction. The turn
// writes it into its context and recovery writes it again from the journal
// (where the instruction is kept as sent); one function, so that a
// checkpoint holding the turn's message is recognised by recovery.

#include <optional>
#include <string>
#include <string_view>

#include "json/utf8.hpp"

namespace records {

// "Steering instruction: {}" with the instruction trimmed; absent when
// nothing but white space is left, in which case the message is dropped.
inline std::optional<std::string> steering_user_text(std::string_view instruction) {
    const std::string_view trimmed = json::trim_unicode_space(instruction);
    if (trimmed.empty()) return std::nullopt;
    std::string text = "Steering instruction: ";
    text += trimmed;
    return text;
}

}  // namespace records
