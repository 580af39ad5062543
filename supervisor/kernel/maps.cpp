/*
 * Decides whether a range of another process's memory lies wholly in mappings with an accepted
 * protection. readable_range opens the maps file and, while its query flag holds, asks the kernel
 * mapping by mapping through query_range; if that is not available it reads the whole text from
 * the same descriptor and has readable_in_maps walk it. Both ways move an address forward from
 * mapping to mapping until it reaches the range's end or meets a gap or a refused mapping.
 */
#include "kernel/maps.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "kernel/procmap.h"

namespace supervisor {
namespace {

// The outcome of the ioctl alone: unknown sends readable_range on to the text and does not reach
// its caller.
enum class answer : unsigned char { readable, unreadable, unknown };

// What the kernel says of the range; unknown where it has no PROCMAP_QUERY.
answer query_range(int maps, std::uint64_t address, std::uint64_t end, unsigned accepted) {
    while (address < end) {
        procmap_query query{};
        query.size = sizeof query;
        query.query_addr = address;
        if (ioctl(maps, procmap_query_request, &query) != 0) {
            // These two errors are taken to mean that the request is not known. Others, such as
            // ENOENT for an address in no mapping, count as unreadable.
            return errno == ENOTTY || errno == EINVAL ? answer::unknown : answer::unreadable;
        }
        if (query.vma_start > address || (query.vma_flags & accepted) == 0) {
            return answer::unreadable;
        }
        // The next query starts at the first byte not yet covered: for 0x1ff0 to 0x2010 over
        // mappings meeting at 0x2000, the second query asks about 0x2000.
        address = query.vma_end;
    }
    return answer::readable;
}

bool read_all(int fd, std::string &out) {
    std::array<char, 16384> chunk{};
    for (;;) {
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // errno is left as read set it, for readable_range to tell closed maps from other
            // failures.
            return false;
        }
        if (got == 0) {
            return true;
        }
        out.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

// Takes a hex number and the character that must follow it off the front of text: "1000-2000 r--p"
// with '-' leaves "2000 r--p". On failure text stays as it was.
bool hex_field(std::string_view &text, char end, std::uint64_t &value) {
    const auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc{} || next == text.data() + text.size() || *next != end) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(next - text.data()) + 1);
    return true;
}

// The protections of a maps line's "rwxp" field.
unsigned protections(std::string_view field) {
    return (!field.empty() && field[0] == 'r' ? map_read : 0U) |
           (field.size() > 1 && field[1] == 'w' ? map_write : 0U) |
           (field.size() > 2 && field[2] == 'x' ? map_exec : 0U);
}

}  // namespace

bool readable_in_maps(std::string_view maps, std::uint64_t address, std::size_t size, unsigned accepted) {
    const std::uint64_t end = address + size;
    while (!maps.empty()) {
        const std::size_t newline = maps.find('\n');
        std::string_view line = maps.substr(0, newline);
        maps.remove_prefix(newline == std::string_view::npos ? maps.size() : newline + 1);
        std::uint64_t start = 0;
        std::uint64_t stop = 0;
        if (!hex_field(line, '-', start) || !hex_field(line, ' ', stop) || line.empty()) {
            return false;
        }
        // stop is the first address past the mapping, so a mapping that ends exactly at address
        // does not hold it.
        if (stop <= address) {
            continue;
        }
        // Lines come in increasing order, so a start beyond address means no later line can cover
        // it.
        if (start > address || (protections(line) & accepted) == 0) {
            return false;  // a gap, or a mapping its owner cannot read
        }
        address = stop;
        if (address >= end) {
            return true;
        }
    }
    return false;
}

range_answer readable_range(pid_t pid, std::uint64_t address, std::size_t size, bool &query,
                            unsigned accepted) {
    const std::string path = "/proc/" + std::to_string(pid) + "/maps";
    const int maps = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        return errno == EACCES || errno == EPERM ? range_answer::closed : range_answer::unknown;
    }
    answer result = answer::unknown;
    if (query) {
        result = query_range(maps, address, address + size, accepted);
        // Cleared for the caller too, so later calls with the same flag go straight to the text.
        query = result != answer::unknown;
    }
    range_answer out = result == answer::readable ? range_answer::readable : range_answer::unreadable;
    if (result == answer::unknown) {
        std::string text;
        if (!read_all(maps, text)) {
            out = errno == EACCES || errno == EPERM ? range_answer::closed : range_answer::unknown;
        } else {
            out = readable_in_maps(text, address, size, accepted) ? range_answer::readable
                                                                  : range_answer::unreadable;
        }
    }
    close(maps);
    return out;
}

}  // namespace supervisor
