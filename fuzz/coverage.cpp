// Coverage feedback for a libFuzzer target compiled by g++.
//
// g++ 12 can instrument code only with the old -fsanitize-coverage=trace-pc
// callback (one call per basic block). The libFuzzer runtime shipped with
// clang 14 refuses that callback at run time, and clang 14 itself cannot
// compile our C++23 (std::expected), so the target is built by g++, the
// callback is redirected here with -Wl,--wrap=__sanitizer_cov_trace_pc, and
// turned into AFL-style edge counters that libFuzzer reads as an ordinary
// inline 8-bit counter region.
//
// This file must not be instrumented itself (no -fsanitize-coverage), or
// the callback would call itself.

#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);
}

namespace {

constexpr std::size_t kSlotBits = 16;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

alignas(64) std::uint8_t counters[kSlots];
// libFuzzer counts "cov" from a table of (pc, flags) pairs, one per counter.
// The slots stand for edges, not addresses, so each gets a made-up non-zero
// "pc"; flags 0 keeps libFuzzer from trying to symbolise them as functions.
std::uintptr_t slot_table[2 * kSlots];

thread_local std::uintptr_t previous_block = 0;

__attribute__((constructor)) void register_counters() {
    for (std::size_t i = 0; i < kSlots; ++i) {
        slot_table[2 * i] = i + 1;
        slot_table[2 * i + 1] = 0;
    }
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(slot_table, slot_table + 2 * kSlots);
}

}  // namespace

extern "C" {

// Called at the start of every block. An edge is the pair (previous block,
// this block); hashing the pair (shifted so A->B and B->A differ) counts how
// often each edge ran, which is what libFuzzer's feature buckets need.
__attribute__((no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage)) void
__wrap___sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits);
    ++counters[(block ^ previous_block) & (kSlots - 1)];
    previous_block = block >> 1;
}

// Starts every input from the same edge state, so one input always gives
// the same counters.
void vez_fuzz_reset_edges() { previous_block = 0; }

// g++ also traces floating-point comparisons; libFuzzer 14 has no hooks for
// them, and nothing in a text reader needs them guided.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
