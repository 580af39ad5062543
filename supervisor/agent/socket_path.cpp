// The walk down the socket's path (socket_path.h): each directory opened
// through the descriptor of the one above it, without following links, and
// checked before the next is opened, so that what is checked is what is
// used and no name can be swapped in after the check.
#include "agent/socket_path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "agent/log.h"

namespace supervisor::runtime_agent {
namespace {

// One directory of the socket's path, as OpenSSH's StrictModes judges a
// user's files: a directory (not a link to one), root's or the agent's
// user's, that no one else may write to. Otherwise someone else could put
// another directory or socket in the socket's place, and be handed the
// listeners of root's containers. A directory above the socket's own may
// be root's and sticky (/tmp): there no one else can rename or remove the
// next directory, which is checked in its turn.
bool safe_directory(int directory, const std::string &path, bool holds_socket) {
    struct stat status = {};
    if (fstat(directory, &status) != 0) {
        log_error(errno, "cannot look at " + path);
        return false;
    }
    const bool sticky_root = !holds_socket && status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
    if (!S_ISDIR(status.st_mode) || (status.st_uid != 0 && status.st_uid != geteuid()) ||
        ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root)) {
        log_line(path +
                 " is not a directory that only its owner (root or this user) can change: refusing the "
                 "socket's path");
        return false;
    }
    return true;
}

// The socket's directory, opened from "/" one component at a time and
// each checked; the last is made if it is not there. Its descriptor, or -1.
int open_socket_directory(const std::string &directory) {
    int current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) {
        log_error(errno, "cannot open /");
        return -1;
    }
    std::string walked;
    std::size_t at = 0;
    for (;;) {
        while (at < directory.size() && directory[at] == '/') {
            ++at;
        }
        const bool holds_socket = at >= directory.size();
        if (current < 0 || !safe_directory(current, walked.empty() ? "/" : walked, holds_socket)) {
            break;
        }
        if (holds_socket) {
            return current;
        }
        const std::size_t end = std::min(directory.find('/', at), directory.size());
        const std::string name = directory.substr(at, end - at);
        at = end;
        walked += "/" + name;
        if (name == "." || name == "..") {
            log_line("the socket's path must name its directories without \".\" or \"..\": " + directory);
            break;
        }
        const bool last = directory.find_first_not_of('/', at) == std::string::npos;
        if (last && mkdirat(current, name.c_str(), 0755) != 0 && errno != EEXIST) {
            log_error(errno, "cannot make " + walked);
            break;
        }
        const int next = openat(current, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            log_error(errno, walked + " (a directory of the socket's path, which must not be a link)");
        }
        close(current);
        current = next;
    }
    if (current >= 0) {
        close(current);
    }
    return -1;
}

}  // namespace

int listen_socket(const std::string &path, int type) {
    sockaddr_un address{};
    if (path.empty() || path[0] != '/' || path.size() >= sizeof address.sun_path) {
        log_line("the socket's path must be absolute and shorter than " +
                 std::to_string(sizeof address.sun_path) + " bytes: " + path);
        return -1;
    }
    const std::size_t slash = path.rfind('/');
    const std::string directory = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        log_line("the socket's path must end in a file's name: " + path);
        return -1;
    }
    const int held = open_socket_directory(directory);
    if (held < 0) {
        return -1;
    }
    // Bound through the checked directory's descriptor, not its path.
    const std::string through = "/proc/self/fd/" + std::to_string(held) + "/" + name;
    if (through.size() >= sizeof address.sun_path) {
        close(held);
        log_line("the socket's name is too long: " + name);
        return -1;
    }
    // A socket left by an agent that ended is replaced; any other file is not.
    struct stat status = {};
    if (fstatat(held, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            close(held);
            log_line(path + " exists and is not a socket: refusing to replace it");
            return -1;
        }
        // Where it cannot be removed, the bind below fails and says why.
        static_cast<void>(unlinkat(held, name.c_str(), 0));
    }
    const int server = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server < 0) {
        const int error = errno;
        close(held);
        log_error(error, "cannot make a socket");
        return -1;
    }
    address.sun_family = AF_UNIX;
    through.copy(address.sun_path, sizeof address.sun_path - 1);
    // Made 0600 from the start: no moment in which another user could
    // connect.
    const mode_t mask = umask(0177);
    const int bound = bind(server, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    static_cast<void>(umask(mask));
    close(held);
    if (bound != 0 || listen(server, SOMAXCONN) != 0) {
        const int error = errno;
        close(server);
        log_error(error, "cannot listen on " + path);
        return -1;
    }
    return server;
}

}  // namespace supervisor::runtime_agent
