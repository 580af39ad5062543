// The rewrite rule, over CPU masks of any number of 64-bit words (CPU i is
// bit i % 64 of word i / 64, as in the C library's cpu_set_t and the
// kernel's masks). The preload objects apply remap to 16-word masks; the
// supervisor applies remap_or_spread, remap and then spread, to masks as
// long as a program passes. What the rule is, for users, is the man page's
// (with-affinity(1), "The rule"); tests/model.h states it again, CPU by
// CPU, for the tests to check these functions against.
#pragma once

#include <bit>
#include <cstddef>

namespace affinity_rule {

using mask_word = unsigned long;
constexpr std::size_t word_bits = 64;
static_assert(sizeof(mask_word) * 8 == word_bits, "the word operations below assume 64-bit mask words");

// What remap did with a request.
enum class remapped : unsigned char { intersection, substitute, unchanged };

// CPUs in one word of a mask. std::popcount is a call into libgcc when GCC
// builds for baseline x86-64, which has no population-count instruction.
constexpr std::size_t cpus_in_word(mask_word bits) {
    bits -= (bits >> 1) & 0x5555555555555555;
    bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
    bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0f;
    return (bits * 0x0101010101010101) >> 56;
}
static_assert(cpus_in_word(0) == 0 && cpus_in_word(0x8000000000000001) == 2 && cpus_in_word(~0UL) == 64);

inline std::size_t count_cpus(const mask_word *mask, std::size_t words) {
    std::size_t count = 0;
    for (std::size_t w = 0; w < words; ++w) {
        count += cpus_in_word(mask[w]);
    }
    return count;
}

// Number of the one CPU in mask, or words * word_bits if it holds none or
// several.
inline std::size_t only_cpu(const mask_word *mask, std::size_t words) {
    std::size_t w = 0;
    while (w < words && mask[w] == 0) {
        ++w;
    }
    if (w == words || (mask[w] & (mask[w] - 1)) != 0) {
        return words * word_bits;
    }
    for (std::size_t rest = w + 1; rest < words; ++rest) {
        if (mask[rest] != 0) {
            return words * word_bits;
        }
    }
    return (w * word_bits) + static_cast<std::size_t>(std::countr_zero(mask[w]));
}

// Number of the CPU of mask that has exactly k CPUs of mask below it; k is
// less than the number of CPUs in mask.
inline std::size_t nth_cpu(const mask_word *mask, std::size_t k) {
    std::size_t w = 0;
    for (;; ++w) {
        if (mask[w] == 0) {
            continue;  // cheaper than counting it: allowed sets are mostly sparse
        }
        const std::size_t here = cpus_in_word(mask[w]);
        if (k < here) {
            break;
        }
        k -= here;
    }
    mask_word bits = mask[w];
    for (; k > 0; --k) {
        bits &= bits - 1;
    }
    return (w * word_bits) + static_cast<std::size_t>(std::countr_zero(bits));
}

// The rule, for a request and an allowed set of words words each, the
// allowed set holding allowed_count CPUs. For an intersection or a
// substitute, out (words words) holds the mask to pass on; out may not be
// the request.
inline remapped remap(const mask_word *request, const mask_word *allowed, std::size_t allowed_count,
                      std::size_t words, mask_word *out) {
    mask_word any = 0;
    for (std::size_t w = 0; w < words; ++w) {
        out[w] = request[w] & allowed[w];
        any |= out[w];
    }
    if (any != 0) {
        return remapped::intersection;
    }
    const std::size_t requested = only_cpu(request, words);
    if (requested == words * word_bits || allowed_count == 0) {
        return remapped::unchanged;
    }
    // The intersection is empty here, so out is already the cleared mask
    // for the one substitute CPU.
    const std::size_t cpu = nth_cpu(allowed, requested % allowed_count);
    out[cpu / word_bits] = mask_word{1} << (cpu % word_bits);
    return remapped::substitute;
}

// Every CPU of request moved by the same wrap-around, into out: for a
// request of several CPUs none of which is allowed, which remap passes on
// unchanged. allowed_count is at least 1.
inline void spread(const mask_word *request, const mask_word *allowed, std::size_t allowed_count,
                   std::size_t words, mask_word *out) {
    for (std::size_t w = 0; w < words; ++w) {
        out[w] = 0;
    }
    for (std::size_t w = 0; w < words; ++w) {
        for (mask_word bits = request[w]; bits != 0; bits &= bits - 1) {
            const std::size_t requested = (w * word_bits) + static_cast<std::size_t>(std::countr_zero(bits));
            const std::size_t cpu = nth_cpu(allowed, requested % allowed_count);
            out[cpu / word_bits] |= mask_word{1} << (cpu % word_bits);
        }
    }
}

// The supervisor's rule: remap, and for a request of several CPUs none of
// which is allowed, spread instead of passing it on; a request remap leaves
// alone otherwise (no CPU, or nothing allowed) is copied to out as it is.
// out may not be the request.
inline void remap_or_spread(const mask_word *request, const mask_word *allowed, std::size_t words,
                            mask_word *out) {
    const std::size_t allowed_count = count_cpus(allowed, words);
    if (remap(request, allowed, allowed_count, words, out) != remapped::unchanged) {
        return;
    }
    if (allowed_count > 0 && count_cpus(request, words) > 1) {
        spread(request, allowed, allowed_count, words, out);
        return;
    }
    for (std::size_t w = 0; w < words; ++w) {
        out[w] = request[w];
    }
}

}  // namespace affinity_rule
