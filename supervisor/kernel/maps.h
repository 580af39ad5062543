// Whether a range of another process's memory is readable by the process
// itself, from its /proc/PID/maps.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace supervisor {

// A mapping's protections, as PROCMAP_QUERY reports them; a set of them
// says which mappings a reader accepts (any one protection of the set).
constexpr unsigned map_read = 0x1;
constexpr unsigned map_write = 0x2;
constexpr unsigned map_exec = 0x4;

enum class range_answer : unsigned char {
    readable,    // every byte lies in an accepted mapping
    unreadable,  // a byte lies in a gap or in a mapping not accepted
    closed,      // the maps are closed to this process (an undumpable owner)
    unknown,     // the maps could not be read (the owner gone, no descriptor left)
};

// Whether every byte of [address, address + size) lies in a mapping of
// pid's whose protections include one of accepted; size is at least 1 and
// the range does not wrap. Asks the kernel for the mappings at address
// (PROCMAP_QUERY, Linux 6.11) while query is true, and clears it on a
// kernel that has none, after which it reads the maps file.
range_answer readable_range(pid_t pid, std::uint64_t address, std::size_t size, bool &query,
                            unsigned accepted = map_read);

// The same over the text of a maps file: its lines start
// "START-END PERMS ", addresses in hex, in increasing order.
bool readable_in_maps(std::string_view maps, std::uint64_t address, std::size_t size,
                      unsigned accepted = map_read);

}  // namespace supervisor
