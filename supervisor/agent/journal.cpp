// The journal's memory (journal.h): made, recognised when it is handed
// back, and mapped. What the agent writes into it and answers from it is
// in container_threads.cpp and recovery.cpp.
#include "agent/journal.h"

#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace supervisor::runtime_agent {

// Keeps the slots in an anonymous memory file, so that their contents last as long as some process
// holds its descriptor or a mapping of it. The id is copied out bytewise because a slot holds the
// notification as plain bytes.
std::uint64_t journal_id(const journal_slot &slot) {
    std::uint64_t id = 0;
    std::memcpy(&id, slot.notification.data(), sizeof id);
    return id;
}

// Growing the empty file fills it with zeros, so every slot starts free (listener 0).
int make_journal() {
    const int fd = memfd_create(journal_name, MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(journal_bytes)) != 0) {
        // close may overwrite errno, which the caller reports.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The link reads "/memfd:NAME (deleted)", hence the prefix match; the size must be 4096 slots of 8
// + 256 bytes, 1081344.
bool is_journal(int fd) {
    std::array<char, 128> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    struct stat status = {};
    return length > 0 &&
           std::string_view(target.data(), static_cast<std::size_t>(length))
                   .rfind(std::string("/memfd:") + journal_name, 0) == 0 &&
           fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_size == static_cast<off_t>(journal_bytes);
}

journal_slot *map_journal(int fd) {
    seccomp_notif_sizes sizes{};
    // A longer notification would run into the next slot's listener token.
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0 ||
        sizes.seccomp_notif > journal_notification_bytes) {
        return nullptr;
    }
    // With MAP_PRIVATE, writes would stay in this process's copy and be lost with it.
    void *mapped = mmap(nullptr, journal_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<journal_slot *>(mapped);
}

}  // namespace supervisor::runtime_agent
