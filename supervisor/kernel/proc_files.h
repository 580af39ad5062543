// Small files of /proc and of the cgroup file systems, read whole.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>

namespace supervisor {

// "/proc/PID" followed by rest.
inline std::string proc_path(pid_t pid, const char *rest) {
    return "/proc/" + std::to_string(pid) + rest;
}

// Reads a small file whole into out (NUL-terminated): path relative to
// directory (a descriptor, or AT_FDCWD); the bytes read, or -1.
template <std::size_t size>
ssize_t read_small(int directory, const char *path, std::array<char, size> &out) {
    const int fd = openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t got = 0;
    do {
        got = read(fd, out.data(), out.size() - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    out[got < 0 ? 0 : static_cast<std::size_t>(got)] = '\0';
    return got;
}

// A namespace's link text ("pid:[4026531836]"), which names it, or "".
inline std::string link_text(const char *path) {
    std::array<char, 64> link{};
    const ssize_t length = readlink(path, link.data(), link.size());
    return length > 0 && static_cast<std::size_t>(length) < link.size()
               ? std::string(link.data(), static_cast<std::size_t>(length))
               : std::string();
}

}  // namespace supervisor
