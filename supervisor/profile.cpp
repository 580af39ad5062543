// affinity-supervisor --profile: a runtime's seccomp profile with
// sched_setaffinity handed to the agent. The profile formats of Docker,
// Podman (containers-common) and the OCI runtime configuration's
// linux.seccomp share the keys changed here: "defaultAction", "syscalls"
// (entries of "names" and "action") and "listenerPath".
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "agent.h"

namespace supervisor {
namespace {

constexpr const char *call = "sched_setaffinity";

// Returns the failure status so that a caller can report and leave in one statement. The message
// goes to stderr because stdout carries the profile.
int refuse(const std::string &message) {
    static_cast<void>(std::fprintf(stderr, "affinity-supervisor: %s\n", message.c_str()));
    return 1;
}

// Whether entry allows call without conditions: the agent's answer for a
// call it does not rewrite is to let it continue, which must not lift a
// refusal or a condition of the base profile's.
bool unconditional_allow(const nlohmann::json &entry) {
    const auto action = entry.find("action");
    // An entry without an action, or with one that is not a string, counts as not allowing the
    // call.
    if (action == entry.end() || !action->is_string() || *action != "SCMP_ACT_ALLOW") {
        return false;
    }
    const std::array<const char *, 3> conditions{"args", "includes", "excludes"};
    // A condition that is null or empty restricts nothing: "args": [] passes, while "args" holding
    // one comparison makes the entry conditional.
    return std::ranges::none_of(conditions, [&entry](const char *condition) {
        const auto found = entry.find(condition);
        return found != entry.end() && !found->is_null() && !found->empty();
    });
}

}  // namespace

// Takes the call out of each entry of the base that names it, then appends one entry that notifies
// the agent. The result is printed after every check has passed, so a refused base leaves nothing
// on stdout. Returns 0, or 1 through refuse.
int write_profile(const std::string &base, const std::string &socket) {
    if (socket.empty() || socket[0] != '/') {
        return refuse("the socket's path must be absolute: " + socket);
    }
    // Without a base this profile goes through the same steps below; its default action allows the
    // call, so the check for an unnamed call lets it pass.
    nlohmann::json profile = {{"defaultAction", "SCMP_ACT_ALLOW"}, {"syscalls", nlohmann::json::array()}};
    if (!base.empty()) {
        std::ifstream file(base);
        if (!file) {
            return refuse("cannot read " + base + ": " + std::strerror(errno));
        }
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        profile = nlohmann::json::parse(text, nullptr, false);
        if (profile.is_discarded() || !profile.is_object()) {
            return refuse(base + " is not a seccomp profile: not a JSON object");
        }
    }
    const auto default_action = profile.find("defaultAction");
    if (default_action == profile.end() || !default_action->is_string()) {
        return refuse(base + " is not a seccomp profile: it has no \"defaultAction\"");
    }
    if (!profile.contains("syscalls")) {
        // default_action is still used after this insertion: nlohmann::json keeps objects in a
        // std::map by default, whose iterators survive it.
        profile["syscalls"] = nlohmann::json::array();
    }
    nlohmann::json &calls = profile["syscalls"];
    if (!calls.is_array()) {
        return refuse(base + " is not a seccomp profile: its \"syscalls\" is not a list");
    }
    bool named = false;
    // Entries are gathered in a second list instead of being erased from the one the loop is
    // walking.
    nlohmann::json kept = nlohmann::json::array();
    for (nlohmann::json &entry : calls) {
        // On a value that is not an object, find gives end(), so looking up the key before the
        // is_object test does no harm.
        const auto names = entry.find("names");
        if (!entry.is_object() || names == entry.end() || !names->is_array()) {
            return refuse(base + " is not a seccomp profile: an entry of \"syscalls\" has no \"names\" list");
        }
        nlohmann::json others = nlohmann::json::array();
        for (const nlohmann::json &name : *names) {
            if (name == call) {
                // Each entry naming the call must pass, not just one: an allowing entry beside
                // another that returns an error is still refused.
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
        // An entry for the call and "read" keeps "read" with its action and conditions; one for
        // the call alone is dropped, since its list of names would be empty.
        if (!others.empty()) {
            entry["names"] = others;
            kept.push_back(entry);
        }
    }
    // A call that no entry names falls to the default action, so the base is acceptable here just
    // when that default allows it.
    if (!named && *default_action != "SCMP_ACT_ALLOW") {
        return refuse(base + " does not allow " + call +
                      "; the agent lets the calls it does not rewrite continue, which would lift that");
    }
    // After the loop no kept entry names the call, so this one alone decides it, however often the
    // base listed it. It carries no conditions, so the arguments of a call make no difference.
    kept.push_back({{"names", {call}}, {"action", "SCMP_ACT_NOTIFY"}});
    calls = kept;
    profile["listenerPath"] = socket;
    // Strings of the base that are not UTF-8 are written with U+FFFD, not
    // refused by an abort.
    const std::string out = profile.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // fwrite may leave bytes in stdio's buffer, so a full disk may show up only at the flush; both
    // results are needed before success is reported.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        return refuse(std::string("cannot write the profile: ") + std::strerror(errno));
    }
    return 0;
}

namespace {

// --agent [--verbose] [SOCKET]
int agent_mode(int argc, char **argv) {
    agent_options options;
    bool socket_named = false;
    // Starts at 1 because argument 0 is the mode word itself.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--verbose") {
            // A second socket, an empty argument or an unknown option ends in agent_usage, before
            // the agent is started.
            options.verbose = true;
        } else if (!socket_named && !argument.empty() && argument[0] != '-') {
            options.socket = argument;
            socket_named = true;
        } else {
            return agent_usage;
        }
    }
    return run_agent(options);
}

// --profile [BASE.json] [--socket SOCKET]
int profile_mode(int argc, char **argv) {
    std::string base;
    std::string socket = default_agent_socket;
    bool base_named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        // As the last argument, "--socket" has no value; it fails this test, then the next one for
        // its leading dash, and ends in agent_usage.
        if (argument == "--socket" && i + 1 < argc) {
            // Stepping i past the value keeps it from being read as BASE. It is not checked here:
            // write_profile refuses a path that is not absolute.
            socket = argv[++i];
        } else if (!base_named && !argument.empty() && argument[0] != '-') {
            base = argument;
            base_named = true;
        } else {
            return agent_usage;
        }
    }
    return write_profile(base, socket);
}
}  // namespace

// arguments[0] must exist and be the mode word, not the program's name. Any word other than
// "--agent" is handled as a request for a profile, so the caller has to have matched it already.
int agent_command(int count, char **arguments) {
    return std::string_view(arguments[0]) == "--agent" ? agent_mode(count, arguments)
                                                       : profile_mode(count, arguments);
}

}  // namespace supervisor
