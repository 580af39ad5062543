// Whether a range of another process's memory is readable by the process
// itself, from its /proc/PID/maps.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace supervisor {

// Whether every byte of [address, address + size) lies in a mapping of
// pid's that its owner may read; size is at least 1 and the range does not
// wrap. Asks the kernel for the mappings at address (PROCMAP_QUERY, Linux
// 6.11) while query is true, and clears it on a kernel that has none,
// after which it reads the maps file.
bool readable_range(pid_t pid, std::uint64_t address, std::size_t size, bool &query);

// The same over the text of a maps file: its lines start
// "START-END PERMS ", addresses in hex, in increasing order.
bool readable_in_maps(std::string_view maps, std::uint64_t address, std::size_t size);

}  // namespace supervisor
