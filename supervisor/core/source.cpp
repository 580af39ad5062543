/*
 * Serves the core's source interface from one listener descriptor, returning results unchanged.
 */
#include "core/source.h"

#include "kernel/listener.h"

namespace supervisor {

// The qualifier is needed: unqualified, the name finds this one-argument member and hides the
// namespace's function.
bool listener_source::still_valid(std::uint64_t id) {
    return supervisor::still_valid(listener_, id);
}

ssize_t listener_source::read_caller(pid_t tid, std::uint64_t address, void *buffer, std::size_t size) {
    return memory_.read(tid, address, buffer, size);
}

int listener_source::respond(seccomp_notif_resp &response) {
    return send_response(listener_, &response);
}

}  // namespace supervisor
