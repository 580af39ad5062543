// The two halves of affinity-supervisor: the process that becomes the
// program (start.cpp) and the supervisor it leaves behind (serve.cpp), which
// meet over a socket pair: the listener goes one way, one reply the other.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace supervisor {

// The longest mask read from a program: 1024 bytes, 8192 CPUs. Bits beyond
// it are ignored, as the kernel ignores bits beyond its own CPU count.
constexpr std::size_t mask_bytes = 1024;

// What the supervisor answers once it holds the listener: "ok", or why it
// cannot supervise.
constexpr std::size_t reply_bytes = 256;
constexpr const char *ready = "ok";

// Runs the supervisor in this (grand)child of the launching process:
// receives the listener over socket, checks that it can do its work for
// launcher, answers, then handles notifications until no task uses the
// filter any more. Returns the exit status.
int serve(int socket, pid_t launcher);

}  // namespace supervisor
