// What the agent's descriptors are, and how many it may hold (descriptors.h).
#include "agent/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace supervisor::runtime_agent {
namespace {

// The descriptors this process has open.
std::size_t open_descriptors() {
    DIR *const directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        // This stands for "cannot count", which room_for_connection takes as no room, so a failed
        // opendir refuses the connection.
        return SIZE_MAX;
    }
    std::size_t count = 0;
    while (const dirent *entry = readdir(directory)) {
        // Skips "." and ".."; the other entries are one per open descriptor. With 0, 1 and 2 open,
        // the walk counts four, its own included, and 3 is returned.
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    static_cast<void>(closedir(directory));
    return count - 1;  // the directory's own
}

}  // namespace

bool is_listener(int fd) {
    std::array<char, 64> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero and cuts a long target silently, so the comparison goes by
    // the length returned. The name sought has 25 characters, so a target cut at 64 cannot equal
    // it.
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    return length > 0 &&
           std::string_view(target.data(), static_cast<std::size_t>(length)) == "anon_inode:seccomp notify";
}

bool trusted_peer(int fd, ucred &peer) {
    peer = ucred{};
    socklen_t size = sizeof peer;
    // The call's result has to be tested before the uid: the zeroed peer left by a failure would
    // otherwise pass as root.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           (peer.uid == 0 || peer.uid == geteuid());
}

received_message receive_message(int fd, void *buffer, std::size_t size, int flags, std::size_t room,
                                 std::vector<int> &descriptors) {
    iovec part{buffer, size};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(max_received_descriptors * sizeof(int))> control{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    // The clamp keeps the length given to the kernel within control: a room of 40 counts as 16.
    message.msg_controllen = CMSG_SPACE(std::min(room, max_received_descriptors) * sizeof(int));
    received_message got;
    got.bytes = recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    if (got.bytes < 0) {
        return got;
    }
    got.flags = message.msg_flags;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            // The walk goes on past it, so that descriptors in later headers still reach the
            // caller, who owns them and must close them.
            got.foreign = true;
            continue;
        }
        // cmsg_len counts the header too: where CMSG_LEN(0) is 16, a length of 28 means three
        // descriptors.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(header) + (i * sizeof(int)), sizeof received);
            descriptors.push_back(received);
        }
    }
    return got;
}

bool is_listening_socket(int fd) {
    int accepting = 0;
    socklen_t size = sizeof accepting;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting != 0;
}

bool room_for_connection() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    const std::size_t open = open_descriptors();
    // SIZE_MAX is ruled out first, since adding to it would wrap round to a small number and pass.
    return open != SIZE_MAX && open + spare_descriptors <= files.rlim_cur;
}

unsigned long long open_file_limit() {
    rlimit files{};
    // On failure the zeroed struct stands, and 0 is returned.
    static_cast<void>(getrlimit(RLIMIT_NOFILE, &files));
    return static_cast<unsigned long long>(files.rlim_cur);
}

void raise_open_file_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        // Without it the agent serves as many containers as the lower limit
        // holds; room_for_connection keeps to whichever is in force.
        static_cast<void>(setrlimit(RLIMIT_NOFILE, &files));
    }
}

bool set_nonblocking(int fd, bool nonblocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    // The other status flags are carried over. O_NONBLOCK belongs to the open file description, so
    // duplicates of fd in other processes change with it.
    const int wanted = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace supervisor::runtime_agent
