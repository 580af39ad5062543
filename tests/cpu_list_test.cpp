// supervisor/kernel/cpu_list.h, the one reader and writer of CPU lists, on
// a table of lists: what each names (or that it is refused) in masks of
// 64-bit words, of bytes and as cpu_set_t (tests/cpulist.h), and the text
// the kernel would write for it. Loads no preload object: it checks text.

#include <sched.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cpulist.h"

namespace {

using cpu_numbers = std::vector<std::size_t>;

struct list_case {
    std::string_view list;
    std::size_t words;                  // 64-bit words of the mask read into
    std::optional<cpu_numbers> named;   // nothing: refused
    std::string_view written = "same";  // as the kernel writes it ("same": list)
};

// Every case is read into a mask of that many 64-bit words and, as bytes,
// eight times as many bytes: the two must agree.
std::vector<list_case> table() {
    return {
        {"", 1, cpu_numbers{}, ""},
        {"\n", 1, cpu_numbers{}, ""},
        {"0", 1, cpu_numbers{0}},
        {"4-7", 1, cpu_numbers{4, 5, 6, 7}},
        {"2,3", 1, cpu_numbers{2, 3}, "2-3"},
        {"0-3,8", 1, cpu_numbers{0, 1, 2, 3, 8}},
        {"13-14\n", 1, cpu_numbers{13, 14}, "13-14"},
        {"5-5", 1, cpu_numbers{5}, "5"},
        {"8,0-3", 1, cpu_numbers{0, 1, 2, 3, 8}, "0-3,8"},
        {"1,1,2", 1, cpu_numbers{1, 2}, "1-2"},
        {"0,2,4", 1, cpu_numbers{0, 2, 4}},
        {"007", 1, cpu_numbers{7}, "7"},
        {"63", 1, cpu_numbers{63}},
        {"62-65", 2, cpu_numbers{62, 63, 64, 65}},
        {"63,64", 2, cpu_numbers{63, 64}, "63-64"},
        {"127", 2, cpu_numbers{127}},
        {"64", 1, std::nullopt},
        {"60-64", 1, std::nullopt},
        {"128", 2, std::nullopt},
        {"0", 0, std::nullopt},
        {"4-", 1, std::nullopt},
        {"-4", 1, std::nullopt},
        {"7-4", 1, std::nullopt},
        {"a", 1, std::nullopt},
        {"1a", 1, std::nullopt},
        {",,", 1, std::nullopt},
        {",1", 1, std::nullopt},
        {"1,", 1, std::nullopt},
        {"1,,2", 1, std::nullopt},
        {" 1", 1, std::nullopt},
        {"1 ", 1, std::nullopt},
        {"+1", 1, std::nullopt},
        {"1-2-3", 1, std::nullopt},
        {"1\n\n", 1, std::nullopt},
        {"0-7:2/4", 1, std::nullopt},
        {"99999999999999999999999", 1, std::nullopt},
        {"0-99999999999999999999999", 1, std::nullopt},
    };
}

template <typename Word>
cpu_numbers named_by(const std::vector<Word> &words) {
    cpu_numbers out;
    constexpr std::size_t bits = sizeof(Word) * 8;
    for (std::size_t cpu = 0; cpu < words.size() * bits; ++cpu) {
        if (((static_cast<std::uintmax_t>(words[cpu / bits]) >> (cpu % bits)) & 1U) != 0) {
            out.push_back(cpu);
        }
    }
    return out;
}

std::string describe_cpus(const std::optional<cpu_numbers> &list) {
    if (!list) {
        return "refused";
    }
    std::string out;
    for (const std::size_t cpu : *list) {
        out += (out.empty() ? "" : " ") + std::to_string(cpu);
    }
    return "{" + out + "}";
}

template <typename Word>
void check_case(const list_case &c, std::size_t count, const char *words_are) {
    std::vector<Word> words(count, static_cast<Word>(~Word{0}));
    const bool read = supervisor::parse_cpu_list(c.list, words.data(), words.size());
    const std::string what = "'" + std::string(c.list) + "' in " + std::to_string(count) + " " + words_are;
    const std::optional<cpu_numbers> got = read ? std::optional<cpu_numbers>(named_by(words)) : std::nullopt;
    expect(describe_cpus(got) == describe_cpus(c.named),
           what + ": got " + describe_cpus(got) + ", want " + describe_cpus(c.named));
    if (!read) {
        expect(named_by(words).empty(), what + ": refused, and the mask is not left empty");
        return;
    }
    const std::string_view want = c.written == "same" ? c.list : c.written;
    expect_equal(supervisor::format_cpu_list(words.data(), words.size()), want, what + ", written back");
}

}  // namespace

int main() {
    for (const list_case &c : table()) {
        check_case<std::uint64_t>(c, c.words, "64-bit words");
        check_case<unsigned char>(c, c.words * 8, "bytes");
    }

    // cpu_set_t, through tests/cpulist.h: the whole of it, and no further.
    const std::string last = std::to_string(CPU_SETSIZE - 1);
    const std::optional<cpu_set_t> whole = parse_cpulist("0-" + last);
    expect(whole && CPU_COUNT(&*whole) == CPU_SETSIZE, "0-" + last + " is every CPU of a cpu_set_t");
    expect(!parse_cpulist(std::to_string(CPU_SETSIZE)), "a CPU beyond a cpu_set_t is refused");
    expect(!parse_cpulist("4-"), "'4-' is refused as cpu_set_t");
    expect_equal(format_cpulist(cpus("4-7")), std::string_view("{4-7}"), "{4-7} as cpu_set_t");
    expect_equal(cpulist_of(cpus("0,1,2,9")), std::string_view("0-2,9"), "0,1,2,9 as cpu_set_t");
    return finish("cpu_list_test");
}
