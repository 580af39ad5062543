// CPU lists in the kernel's notation ("0-3,8", "" for none), as the kernel
// writes them in Cpus_allowed_list, cpuset.cpus and the sysfs CPU files:
// the one reader and writer of them, for the supervisor (cpuset files), the
// tests and the benches. Pure, and over a mask of whole words laid out as
// the kernel's sched_setaffinity masks and cpu_set_t are: CPU n is bit
// n % bits of word n / bits, for any unsigned word (unsigned long for the
// kernel's masks, unsigned char for a mask as bytes).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace supervisor {

namespace cpu_list_detail {

template <typename Word>
constexpr std::size_t bits = std::numeric_limits<Word>::digits;

// A CPU number at the start of text, taken off it; false (text as it was)
// if text does not start with decimal digits or they overflow.
inline bool take_number(std::string_view &text, std::size_t &number) {
    const char *const end = text.data() + text.size();
    // from_chars is given the end: text need not be terminated.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    const auto [next, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc{}) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(next - text.data()));
    return true;
}

}  // namespace cpu_list_detail

// Reads list into words[0, count): true if it is a CPU list whose every CPU
// fits in those words, false (and every word 0) if not. Each item is a CPU
// ("8") or a range of one or more ("0-3", "5-5"), in decimal, the items
// separated by single commas, without spaces; one final newline, as the
// kernel ends its files, is taken. "4-", "7-4", "a", ",,", "1," and a CPU
// beyond the words are refused: a list the kernel would refuse, or a part
// of it dropped without a word, would put a test or a rule on other CPUs
// than it names.
template <typename Word>
bool parse_cpu_list(std::string_view list, Word *words, std::size_t count) {
    static_assert(std::is_unsigned_v<Word>, "mask words are unsigned");
    constexpr std::size_t bits = cpu_list_detail::bits<Word>;
    for (std::size_t w = 0; w < count; ++w) {
        words[w] = 0;
    }
    if (!list.empty() && list.back() == '\n') {
        list.remove_suffix(1);
    }
    const auto refuse = [words, count] {
        for (std::size_t w = 0; w < count; ++w) {
            words[w] = 0;
        }
        return false;
    };
    while (!list.empty()) {
        std::size_t first = 0;
        if (!cpu_list_detail::take_number(list, first)) {
            return refuse();
        }
        std::size_t last = first;
        if (!list.empty() && list.front() == '-') {
            list.remove_prefix(1);
            if (!cpu_list_detail::take_number(list, last) || last < first) {
                return refuse();
            }
        }
        if (!list.empty()) {
            if (list.front() != ',' || list.size() == 1) {
                return refuse();
            }
            list.remove_prefix(1);
        }
        if (count == 0 || last / bits >= count) {
            return refuse();
        }
        for (std::size_t cpu = first; cpu <= last; ++cpu) {
            words[cpu / bits] = static_cast<Word>(words[cpu / bits] | Word{1} << (cpu % bits));
        }
    }
    return true;
}

// The CPUs of words[0, count) in the kernel's notation: runs of two or more
// as ranges ("0-3,8", "13-14"), "" for none.
template <typename Word>
std::string format_cpu_list(const Word *words, std::size_t count) {
    static_assert(std::is_unsigned_v<Word>, "mask words are unsigned");
    constexpr std::size_t bits = cpu_list_detail::bits<Word>;
    const std::size_t cpus = count * bits;
    const auto has = [words](std::size_t cpu) {
        return ((static_cast<std::uintmax_t>(words[cpu / bits]) >> (cpu % bits)) & 1U) != 0;
    };
    std::string out;
    for (std::size_t cpu = 0; cpu < cpus; ++cpu) {
        if (!has(cpu)) {
            continue;
        }
        std::size_t last = cpu;
        while (last + 1 < cpus && has(last + 1)) {
            ++last;
        }
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(cpu);
        if (last > cpu) {
            out += '-';
            out += std::to_string(last);
        }
        cpu = last;
    }
    return out;
}

}  // namespace supervisor
