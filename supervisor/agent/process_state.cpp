// Parsing of the container process state, with a JSON library's parser
// (nlohmann's, header-only) told not to throw: the supervisor is built
// without exceptions, and a malformed state is a refusal, not an abort.
#include "agent/process_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace supervisor {

// Ranges are spelled out so that only ASCII passes, whatever the locale. An id of 128 bytes is
// accepted, one of 129 or an empty one is not.
bool valid_container_id(std::string_view id) {
    return !id.empty() && id.size() <= max_id_bytes && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '+' || c == '.' || c == '-';
    });
}

// All scanning state lives in the members, so a string or an escape may be split between two
// parts. Once the result is other than more, it stays so for every later call; each text needs a
// fresh scanner.
state_scanner::progress state_scanner::feed(std::string_view part) {
    for (const char c : part) {
        if (seen_ != progress::more) {
            break;  // what follows a whole object is the parser's to refuse
        }
        // Brackets inside a string must not change the depth: {"a":"}"} ends at its last brace,
        // not at the quoted one.
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            continue;
        }
        // Depth 0 is met only before the object opens, so a leading [ is refused here. This also
        // keeps a stray closing bracket from taking the unsigned depth_ below zero.
        if (depth_ == 0 && c != '{' && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            seen_ = progress::not_object;
        } else if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            if (++depth_ > max_state_depth) {
                seen_ = progress::too_deep;
            }
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
            // The kinds of bracket are not matched: {] counts as complete, and the parser refuses
            // it afterwards.
            seen_ = progress::complete;
        }
    }
    return seen_;
}

// The scan comes first because it bounds the nesting accept() then meets; accept() refuses bad
// syntax and trailing text, as in {} x.
bool state_complete(std::string_view text) {
    state_scanner scanner;
    return scanner.feed(text) == state_scanner::progress::complete &&
           nlohmann::json::accept(text.begin(), text.end());
}

// Use out only when "" is returned: a refusal after the "fds" loop can leave out.listener already
// set.
std::string parse_process_state(std::string_view text, std::size_t descriptors, process_state &out) {
    if (text.size() > max_state_bytes) {
        return "the state is longer than " + std::to_string(max_state_bytes) + " bytes";
    }
    if (descriptors == 0 || descriptors > max_state_descriptors) {
        return "the message carries " + std::to_string(descriptors) + " descriptors";
    }
    // The parser is given only text whose nesting is known to be shallow.
    state_scanner scanner;
    const state_scanner::progress scanned = scanner.feed(text);
    if (scanned == state_scanner::progress::too_deep) {
        return "the state nests deeper than " + std::to_string(max_state_depth) + " levels";
    }
    if (scanned != state_scanner::progress::complete) {
        return "the state is not a JSON object";
    }
    const nlohmann::json state = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        return "the state is not a JSON object";
    }
    const auto fds = state.find("fds");
    // With equal sizes, an index into "fds" is also a valid index into the descriptors.
    if (fds == state.end() || !fds->is_array() || fds->size() != descriptors) {
        return "the state's \"fds\" does not name the " + std::to_string(descriptors) + " descriptors sent";
    }
    std::size_t listeners = 0;
    for (std::size_t i = 0; i < fds->size(); ++i) {
        const nlohmann::json &name = (*fds)[i];
        if (!name.is_string()) {
            return "the state's \"fds\" holds something other than names";
        }
        if (name.get_ref<const std::string &>() == "seccompFd") {
            out.listener = i;
            ++listeners;
        }
    }
    // With two such names out.listener would hold the last one, so the count decides.
    if (listeners != 1) {
        return "the state's \"fds\" names " + std::to_string(listeners) + " seccomp listeners, not one";
    }
    const auto container = state.find("state");
    if (container == state.end() || !container->is_object()) {
        return "the state has no container \"state\"";
    }
    const auto id = container->find("id");
    if (id == container->end() || !id->is_string() ||
        !valid_container_id(id->get_ref<const std::string &>())) {
        return "the container's \"id\" is missing or not a container id";
    }
    out.id = id->get_ref<const std::string &>();
    const auto pid = state.find("pid");
    // A missing or non-integer pid gives 0 and is no reason to refuse.
    out.pid = pid != state.end() && pid->is_number_integer() ? pid->get<long long>() : 0;
    return "";
}

}  // namespace supervisor
