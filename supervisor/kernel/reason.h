// The supervisor's one error convention: a helper that fails returns why,
// in a user's terms (a string, "" for no failure), or the error number it
// met; a call's error number becomes a reason through failed(), with errno
// read at once, before anything else can change it. affinity-supervisor
// prints a reason exactly as it was returned, through say(). A result
// ignored on purpose is cast to void (close's alone goes unmarked: the
// descriptor is gone whatever it answers).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace supervisor {

// "what: the error's text".
inline std::string failed(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// reason on standard error, as affinity-supervisor's.
inline void say(std::string_view reason) {
    static_cast<void>(
        std::fprintf(stderr, "affinity-supervisor: %.*s\n", static_cast<int>(reason.size()), reason.data()));
}

}  // namespace supervisor
