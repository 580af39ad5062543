// affinity-supervisor --profile: a runtime's seccomp profile with
// sched_setaffinity handed to the agent. The profile formats of Docker and
// Podman (containers-common) and the OCI runtime configuration's
// linux.seccomp (runc, crun, containerd) share the keys changed here:
// "defaultAction", "syscalls" (entries of "names" and "action") and
// "listenerPath". Docker's and Podman's rules may carry conditions
// ("includes", "excludes": architectures, capabilities, a kernel release)
// that the engine resolves for each container; the OCI object has none, and
// runc ignores keys it does not know, applying such a rule to every
// container. So with --oci the conditions are resolved here, for this
// machine, or the base is refused.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "kernel/reason.h"

namespace supervisor {
namespace {

constexpr const char *call = "sched_setaffinity";
// Docker's and Podman's default profiles are about 20 KiB, nested 5 deep.
constexpr std::size_t max_profile_bytes = std::size_t{1} << 20;
constexpr int max_profile_depth = 32;

#if defined(__x86_64__)
constexpr const char *native_architecture = "SCMP_ARCH_X86_64";
constexpr const char *native_go_architecture = "amd64";
#elif defined(__aarch64__)
constexpr const char *native_architecture = "SCMP_ARCH_AARCH64";
constexpr const char *native_go_architecture = "arm64";
#else
#error "the profile's architecture names are known for x86-64 and AArch64 only"
#endif

// Says why the profile is not written; the exit status.
int refuse(const std::string &reason) {
    say(reason);
    return 1;
}

// The base's text, at most max_profile_bytes of it (a device such as
// /dev/zero ends at the bound too); false with why in problem otherwise.
bool read_bounded(const std::string &path, std::string &text, std::string &problem) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        problem = failed("cannot read " + path, errno);
        return false;
    }
    struct stat status = {};
    const int error = fstat(fd, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
    if (error != 0) {
        problem = failed("cannot read " + path, error);
        static_cast<void>(close(fd));
        return false;
    }
    // Opened without waiting for a FIFO's writer; read blocking, as a
    // writer may be slow.
    if (const int flags = fcntl(fd, F_GETFL); flags >= 0) {
        static_cast<void>(fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
    }
    std::array<char, 65536> buffer{};
    bool ok = true;
    while (ok) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            problem = failed("cannot read " + path, errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(got) > max_profile_bytes) {
            problem = path + " is not a seccomp profile: it is larger than " +
                      std::to_string(max_profile_bytes >> 20) + " MiB";
            ok = false;
        } else {
            text.append(buffer.data(), static_cast<std::size_t>(got));
        }
    }
    static_cast<void>(close(fd));
    return ok;
}

// Whether the JSON text nests objects and lists deeper than
// max_profile_depth: looked at before the parser, whose values are
// destroyed and printed recursively, sees it.
bool too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_profile_depth) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

const nlohmann::json *member(const nlohmann::json &object, const char *key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

bool empty_condition(const nlohmann::json &entry, const char *condition) {
    const nlohmann::json *value = member(entry, condition);
    return value == nullptr || value->empty();
}

// Whether entry allows call without conditions: the agent's answer for a
// call it does not rewrite is to let it continue, which must not lift a
// refusal or a condition of the base profile's.
bool unconditional_allow(const nlohmann::json &entry) {
    const nlohmann::json *action = member(entry, "action");
    if (action == nullptr || !action->is_string() || *action != "SCMP_ACT_ALLOW") {
        return false;
    }
    const std::array<const char *, 3> conditions{"args", "includes", "excludes"};
    return std::ranges::all_of(conditions,
                               [&entry](const char *condition) { return empty_condition(entry, condition); });
}

bool lists(const nlohmann::json &list, std::string_view name) {
    return list.is_array() && std::ranges::any_of(list, [name](const nlohmann::json &item) {
               return item.is_string() && item.get_ref<const std::string &>() == name;
           });
}

// This machine's kernel release as MAJOR * 1000 + MINOR ("6.1.0-13" gives
// 6001); a "MAJOR.MINOR" text the same way, or -1.
long release_number(const char *text) {
    char *end = nullptr;
    const long major = std::strtol(text, &end, 10);
    if (end == text || *end != '.') {
        return -1;
    }
    const char *minor_text = end + 1;
    const long minor = std::strtol(minor_text, &end, 10);
    return end == minor_text || major < 0 || minor < 0 || minor >= 1000 ? -1 : (major * 1000) + minor;
}

long kernel_release() {
    struct utsname system = {};
    return uname(&system) == 0 ? release_number(system.release) : -1;
}

// The conditions of a rule of Docker's format, resolved for a container
// on this machine: whether the rule applies (keep), or why it cannot be
// told (a message). A container is taken to hold none of the capabilities
// that conditions name: a rule that only such a container gets is left out,
// which refuses it a call Docker would allow; leaving out a rule that
// refuses or restricts would lift that, and is refused instead.
std::string resolve_conditions(const nlohmann::json &entry, long kernel, bool &keep) {
    keep = true;
    const nlohmann::json *action = member(entry, "action");
    const bool allows = action != nullptr && action->is_string() && *action == "SCMP_ACT_ALLOW";
    for (const char *condition : {"includes", "excludes"}) {
        const nlohmann::json *conditions = member(entry, condition);
        if (conditions == nullptr) {
            continue;
        }
        if (!conditions->is_object()) {
            return std::string("its \"") + condition + "\" is not an object";
        }
        const bool includes = std::string_view(condition) == "includes";
        for (const auto &[key, value] : conditions->items()) {
            if (value.is_null() || (value.is_array() && value.empty())) {
                continue;
            }
            bool holds = false;
            if (key == "arches" && value.is_array()) {
                holds = lists(value, native_go_architecture);
            } else if (key == "caps" && value.is_array()) {
                holds = false;
            } else if (key == "minKernel" && includes && value.is_string()) {
                const long wanted = release_number(value.get_ref<const std::string &>().c_str());
                if (wanted < 0 || kernel < 0) {
                    return "its minKernel \"" + value.get<std::string>() +
                           "\" cannot be compared with this kernel's";
                }
                holds = kernel >= wanted;
            } else {
                return std::string("its condition \"") + condition + "." + key +
                       "\" is not one this resolves";
            }
            if (includes != holds) {
                if (!allows && key == "caps") {
                    return std::string("it ") + (includes ? "applies only to" : "does not apply to") +
                           " a container holding " + value.dump() +
                           ", which the OCI object cannot say, and leaving it out would lift what it "
                           "restricts";
                }
                keep = false;
            }
        }
    }
    return {};
}

// The base in the OCI runtime configuration's linux.seccomp form, for this
// machine: the architectures of its archMap entry for this one, each rule's
// conditions resolved, and only the keys that object has.
std::string to_oci(nlohmann::json &profile) {
    nlohmann::json oci = nlohmann::json::object();
    for (const char *key :
         {"defaultAction", "defaultErrnoRet", "architectures", "flags", "listenerMetadata"}) {
        if (const nlohmann::json *value = member(profile, key)) {
            oci[key] = *value;
        }
    }
    if (const nlohmann::json *map = member(profile, "archMap")) {
        if (!map->is_array()) {
            return "its \"archMap\" is not a list";
        }
        for (const nlohmann::json &entry : *map) {
            const nlohmann::json *architecture = member(entry, "architecture");
            if (architecture != nullptr && *architecture == native_architecture) {
                nlohmann::json architectures = nlohmann::json::array({native_architecture});
                if (const nlohmann::json *others = member(entry, "subArchitectures");
                    others != nullptr && others->is_array()) {
                    architectures.insert(architectures.end(), others->begin(), others->end());
                }
                oci["architectures"] = architectures;
            }
        }
    }
    const long kernel = kernel_release();
    nlohmann::json calls = nlohmann::json::array();
    if (const nlohmann::json *rules = member(profile, "syscalls"); rules != nullptr && rules->is_array()) {
        for (const nlohmann::json &entry : *rules) {
            bool keep = true;
            if (entry.is_object()) {
                const std::string problem = resolve_conditions(entry, kernel, keep);
                if (!problem.empty()) {
                    const nlohmann::json *listed = member(entry, "names");
                    return "its rule for " + (listed != nullptr ? listed->dump() : std::string("no names")) +
                           ": " + problem;
                }
            }
            if (!keep) {
                continue;
            }
            nlohmann::json rule = nlohmann::json::object();
            for (const char *key : {"names", "action", "errnoRet", "args"}) {
                if (const nlohmann::json *value = member(entry, key)) {
                    rule[key] = *value;
                }
            }
            calls.push_back(rule);
        }
    } else if (member(profile, "syscalls") != nullptr) {
        calls = profile["syscalls"];
    }
    oci["syscalls"] = calls;
    profile = oci;
    return {};
}

}  // namespace

int write_profile(const profile_options &options) {
    const std::string &base = options.base;
    const std::string &socket = options.socket;
    if (socket.empty() || socket[0] != '/') {
        return refuse("the socket's path must be absolute: " + socket);
    }
    nlohmann::json profile = {{"defaultAction", "SCMP_ACT_ALLOW"}, {"syscalls", nlohmann::json::array()}};
    if (!base.empty()) {
        std::string text;
        std::string problem;
        if (!read_bounded(base, text, problem)) {
            return refuse(problem);
        }
        if (too_deep(text)) {
            return refuse(base + " is not a seccomp profile: it nests more than " +
                          std::to_string(max_profile_depth) + " deep");
        }
        profile = nlohmann::json::parse(text, nullptr, false);
        if (profile.is_discarded() || !profile.is_object()) {
            return refuse(base + " is not a seccomp profile: not a JSON object");
        }
    }
    const auto default_action = profile.find("defaultAction");
    if (default_action == profile.end() || !default_action->is_string()) {
        return refuse(base + " is not a seccomp profile: it has no \"defaultAction\"");
    }
    // The agent answers sched_setaffinity alone: any other call it were
    // handed would be answered as if it were a pin.
    if (*default_action == "SCMP_ACT_NOTIFY") {
        return refuse(base +
                      " notifies a listener of every call it does not name (defaultAction SCMP_ACT_NOTIFY); "
                      "the agent answers only " +
                      call);
    }
    if (options.oci) {
        const std::string problem = to_oci(profile);
        if (!problem.empty()) {
            return refuse(base + " cannot be written as an OCI linux.seccomp object: " + problem);
        }
    }
    if (!profile.contains("syscalls")) {
        profile["syscalls"] = nlohmann::json::array();
    }
    nlohmann::json &calls = profile["syscalls"];
    if (!calls.is_array()) {
        return refuse(base + " is not a seccomp profile: its \"syscalls\" is not a list");
    }
    bool named = false;
    nlohmann::json kept = nlohmann::json::array();
    for (nlohmann::json &entry : calls) {
        const auto names = entry.find("names");
        if (!entry.is_object() || names == entry.end() || !names->is_array()) {
            return refuse(base + " is not a seccomp profile: an entry of \"syscalls\" has no \"names\" list");
        }
        const nlohmann::json *action = member(entry, "action");
        if (action != nullptr && *action == "SCMP_ACT_NOTIFY") {
            return refuse(base + " notifies a listener of " + names->dump() + "; the agent answers only " +
                          call);
        }
        nlohmann::json others = nlohmann::json::array();
        for (const nlohmann::json &name : *names) {
            if (name == call) {
                if (!unconditional_allow(entry)) {
                    return refuse(
                        base + " restricts " + call +
                        "; the agent lets the calls it does not rewrite continue, which would lift that");
                }
                named = true;
            } else {
                others.push_back(name);
            }
        }
        if (!others.empty()) {
            entry["names"] = others;
            kept.push_back(entry);
        }
    }
    if (!named && *profile.find("defaultAction") != "SCMP_ACT_ALLOW") {
        return refuse(base + " does not allow " + call +
                      "; the agent lets the calls it does not rewrite continue, which would lift that");
    }
    kept.push_back({{"names", {call}}, {"action", "SCMP_ACT_NOTIFY"}});
    calls = kept;
    profile["listenerPath"] = socket;
    // Strings of the base that are not UTF-8 are written with U+FFFD, not
    // refused by an abort.
    const std::string out = profile.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        return refuse(failed("cannot write the profile", errno));
    }
    return 0;
}

namespace {

// --agent [--verbose] [--lxc SOCKET] [SOCKET]
int agent_mode(int argc, char **argv) {
    agent_options options;
    bool socket_named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--verbose") {
            options.verbose = true;
        } else if (argument == "--lxc" && i + 1 < argc) {
            options.lxc_socket = argv[++i];
        } else if (!socket_named && !argument.empty() && argument[0] != '-') {
            options.socket = argument;
            socket_named = true;
        } else {
            return agent_usage;
        }
    }
    // Bound to both, the LXC socket would replace the runtimes' one.
    if (options.lxc_socket == options.socket) {
        say("--lxc must name another socket than the runtimes' (" + options.socket + ")");
        return 1;
    }
    return run_agent(options);
}

// --profile [BASE.json] [--socket SOCKET] [--oci]
int profile_mode(int argc, char **argv) {
    profile_options options;
    bool base_named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--socket" && i + 1 < argc) {
            options.socket = argv[++i];
        } else if (argument == "--oci") {
            options.oci = true;
        } else if (!base_named && !argument.empty() && argument[0] != '-') {
            options.base = argument;
            base_named = true;
        } else {
            return agent_usage;
        }
    }
    return write_profile(options);
}
}  // namespace

int agent_command(int count, char **arguments) {
    return std::string_view(arguments[0]) == "--agent" ? agent_mode(count, arguments)
                                                       : profile_mode(count, arguments);
}

}  // namespace supervisor
