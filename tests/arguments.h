// What every test program takes from its command line and its environment,
// read one way for all of them.
//
// --threads, wherever it stands, makes a program check libaffinity-threads.so
// and every entry point; the other arguments keep their order.
//
// AFFINITY_TEST_SIZE=small in the environment of a test run picks the small
// size of the randomized tests. It is read when the test runs, not when CMake
// configures, so that a setting before ctest does what it says; under
// qemu-user it reaches the emulated program from qemu's own environment.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

struct test_arguments {
    bool threads = false;
    std::vector<std::string_view> rest;
};

inline test_arguments parse_arguments(int argc, char **argv) {
    test_arguments out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--threads") {
            out.threads = true;
        } else {
            out.rest.push_back(arg);
        }
    }
    return out;
}

// --threads, for a program that takes no other argument: anything else is a
// usage error, and the program exits 2.
inline bool threads_flag(int argc, char **argv) {
    const test_arguments arguments = parse_arguments(argc, argv);
    if (!arguments.rest.empty()) {
        (void)std::fprintf(stderr, "usage: %s [--threads]\n", argv[0]);
        std::exit(2);
    }
    return arguments.threads;
}

// Whether the run asks for the small size; nothing, after saying why, for a
// value that is neither small nor full (unset or empty is full), so that a
// misspelt setting does not silently run the full size.
inline std::optional<bool> small_size_requested() {
    const char *const setting = std::getenv("AFFINITY_TEST_SIZE");
    const std::string_view size = setting != nullptr ? setting : "";
    if (size == "small") {
        return true;
    }
    if (size.empty() || size == "full") {
        return false;
    }
    (void)std::fprintf(stderr, "AFFINITY_TEST_SIZE is '%s'; it must be small, full or unset\n", setting);
    return std::nullopt;
}

// The whole of text as a count, or nothing.
inline std::optional<std::uint64_t> count_of(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}
