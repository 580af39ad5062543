// The journal of notifications being handled, in memory that outlives the
// serving process (a memfd its holder keeps and hands to the next, or that
// systemd's file descriptor store keeps for the agent started next). The
// kernel writes each notification straight into the serving thread's slot,
// so that once the kernel has handed one out, it is in the journal whenever
// the serving process is killed; the next one answers each that the kernel
// still waits on (SECCOMP_IOCTL_NOTIF_ID_VALID). A pin made twice lands
// where it landed once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace supervisor::runtime_agent {

constexpr std::size_t journal_notification_bytes = 256;

struct journal_slot {
    // The listener's token, written before the notification is received;
    // 0 for a free slot.
    std::uint64_t listener;
    alignas(std::uint64_t) std::array<unsigned char, journal_notification_bytes> notification;
};

// One per container's thread; a container beyond them is served without.
constexpr std::size_t journal_slots = 4096;
constexpr std::size_t journal_bytes = journal_slots * sizeof(journal_slot);

// The journal's name: the memfd's (what /proc/self/fd says of it) and the
// file descriptor store's.
constexpr const char *journal_name = "affinity-agent-journal";

// The id at the start of a received notification (seccomp_notif's first
// member).
std::uint64_t journal_id(const journal_slot &slot);

// A new journal, or -1 with errno.
int make_journal();

// Whether fd is a journal as make_journal makes it: a memfd of its name
// and of this build's size (another's slots would be misread).
bool is_journal(int fd);

// The journal mapped, or nullptr where notifications do not fit its slots
// (the containers are then served without it).
journal_slot *map_journal(int fd);

}  // namespace supervisor::runtime_agent
