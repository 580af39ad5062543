// How much of a mask the supervisor reads.
#pragma once

#include <cstddef>

namespace supervisor {

// The longest mask read from a program: 1024 bytes, 8192 CPUs. Bits beyond
// it are ignored, as the kernel ignores bits beyond its own CPU count.
constexpr std::size_t mask_bytes = 1024;

}  // namespace supervisor
