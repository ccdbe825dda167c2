#pragma once
// VEZ_TRY(e): on an error, returns it from the enclosing function; otherwise yields e's value (nothing for
// std::expected<void, E>; an lvalue e is copied, not emptied). A GNU statement expression (g++ and clang).

#include <expected>
#include <utility>

#define VEZ_TRY(expression)                                                               \
    __extension__({                                                                       \
        auto vez_try_result_ = (expression);                                              \
        if (!vez_try_result_) return std::unexpected(std::move(vez_try_result_.error())); \
        *std::move(vez_try_result_);                                                      \
    })
