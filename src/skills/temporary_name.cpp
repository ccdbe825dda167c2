/*
 * Builds a suffix by six independent, uniform draws from 62 characters; nothing here checks that
 * the resulting name is free.
 */
#include "skills/temporary_name.hpp"

#include <cstddef>
#include <random>
#include <string_view>

namespace skills {

std::string random_name_suffix() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Each thread seeds its own engine on first use, so concurrent calls need no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string out;
    for (int i = 0; i < 6; ++i) out += kAlphabet[pick(engine)];
    return out;
}

}  // namespace skills
