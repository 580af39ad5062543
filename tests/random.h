// splitmix64: a small, fast, seedable generator, good enough to spread the
// randomized tests' sets and requests. Everything follows from the seed.
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>

struct random_source {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += UINT64_C(0x9e3779b97f4a7c15));
        z = (z ^ (z >> 30)) * UINT64_C(0xbf58476d1ce4e5b9);
        z = (z ^ (z >> 27)) * UINT64_C(0x94d049bb133111eb);
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    std::size_t cpu() { return below(CPU_SETSIZE); }
};
