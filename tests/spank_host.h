// The SPANK functions of the task's environment that the Slurm plugin
// calls, as slurmstepd provides them in a task's process before exec (the
// task's environment is this process's), for the programs that stand in
// for Slurm's plugin host: tests/spank_plugin_test and bench/spank_bench.
// Each defines spank_context and spank_option_register itself, and is
// linked with ENABLE_EXPORTS, so that the plugin's loader finds them all.
// Included by one source file of each program.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <slurm/spank.h>
}

// The header's error codes are plain enumerators in some releases.
inline spank_err_t spank_answer(int code) {
    return static_cast<spank_err_t>(code);
}

extern "C" {

spank_err_t spank_getenv(spank_t /*spank*/, const char *name, char *buffer, int size) {
    const char *value = getenv(name);
    if (value == nullptr) {
        return spank_answer(ESPANK_ENV_NOEXIST);
    }
    if (std::strlen(value) >= static_cast<std::size_t>(size)) {
        return spank_answer(ESPANK_NOSPACE);
    }
    std::strcpy(buffer, value);
    return spank_answer(ESPANK_SUCCESS);
}

spank_err_t spank_setenv(spank_t /*spank*/, const char *name, const char *value, int overwrite) {
    return spank_answer(setenv(name, value, overwrite) == 0 ? ESPANK_SUCCESS : ESPANK_ERROR);
}

void slurm_error(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    (void)std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    (void)std::fputc('\n', stderr);
}

}  // extern "C"
