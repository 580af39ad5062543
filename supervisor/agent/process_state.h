// The container process state a container runtime sends the seccomp agent
// with the container's listener (the OCI runtime's containerProcessState:
// a JSON object whose "fds" names each descriptor of the message, one of
// them "seccompFd"). Everything in it comes from outside: it is checked here
// and nothing in it is used as a path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace supervisor {

// The longest state accepted: runc's and crun's are a few hundred bytes
// plus the container's annotations, which a user may make as long as the
// runtime takes them.
constexpr std::size_t max_state_bytes = std::size_t{2} * 1024 * 1024;
// The deepest nesting of objects and arrays accepted: a runtime's state
// nests four deep.
constexpr std::size_t max_state_depth = 64;
// The most descriptors a message may carry: the runtimes send one.
constexpr std::size_t max_state_descriptors = 4;
// A container id as the runtimes make them (runc: [A-Za-z0-9_+.-]+), no
// longer than this, so that it can go into a log line and a file
// descriptor store's name as it is.
constexpr std::size_t max_id_bytes = 128;

struct process_state {
    std::string id;            // the container's id, checked as above
    long long pid = 0;         // as the runtime sees it: for the log only
    std::size_t listener = 0;  // index of the seccomp listener among the descriptors
};

// Parses text, sent with descriptors descriptors. "" on success, otherwise
// why the state is refused.
std::string parse_process_state(std::string_view text, std::size_t descriptors, process_state &out);

// Follows a state's text as it arrives, once over each byte: where its
// top-level object ends, and whether it nests too deep or is no object, so
// that a connection is judged on what it has sent so far and the state is
// parsed once.
class state_scanner {
public:
    enum class progress : unsigned char { more, complete, too_deep, not_object };
    progress feed(std::string_view part);

private:
    progress seen_ = progress::more;
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

// Whether text is a whole JSON object (what follows it would be more of a
// message than a state holds).
bool state_complete(std::string_view text);

// Whether id is a container id the agent accepts.
bool valid_container_id(std::string_view id);

}  // namespace supervisor
