// Parsing of the container process state, with a JSON library's parser
// (nlohmann's, header-only) told not to throw: the supervisor is built
// without exceptions, and a malformed state is a refusal, not an abort.
#include "process_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace supervisor {

// An empty id fails, and so does one longer than max_id_bytes. The ranges are spelled out in
// ASCII, so the locale has no say and a slash, a space or a control character is refused.
bool valid_container_id(std::string_view id) {
    return !id.empty() && id.size() <= max_id_bytes && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '+' || c == '.' || c == '-';
    });
}

bool state_complete(std::string_view text) {
    return nlohmann::json::accept(text.begin(), text.end());
}

// Returns "" on success, otherwise the reason for the refusal. out.listener is written before the
// container is checked, so out means something only when "" comes back.
std::string parse_process_state(std::string_view text, std::size_t descriptors, process_state &out) {
    if (text.size() > max_state_bytes) {
        return "the state is longer than " + std::to_string(max_state_bytes) + " bytes";
    }
    if (descriptors == 0 || descriptors > max_state_descriptors) {
        return "the message carries " + std::to_string(descriptors) + " descriptors";
    }
    // The last argument turns exceptions off: malformed text gives a discarded value, tested next.
    const nlohmann::json state = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        return "the state is not a JSON object";
    }
    // Names and descriptors pair up by position, so their counts must agree before an index into
    // one can serve for the other.
    const auto fds = state.find("fds");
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
            // With "fds" of ["other", "seccompFd"] this stores 1, the second descriptor sent. A
            // repeated name overwrites it, but the count then refuses the state.
            out.listener = i;
            ++listeners;
        }
    }
    if (listeners != 1) {
        return "the state's \"fds\" names " + std::to_string(listeners) + " seccomp listeners, not one";
    }
    const auto container = state.find("state");
    if (container == state.end() || !container->is_object()) {
        return "the state has no container \"state\"";
    }
    const auto id = container->find("id");
    // The type is tested before get_ref, which would raise an error on anything but a string.
    if (id == container->end() || !id->is_string() ||
        !valid_container_id(id->get_ref<const std::string &>())) {
        return "the container's \"id\" is missing or not a container id";
    }
    out.id = id->get_ref<const std::string &>();
    const auto pid = state.find("pid");
    // The pid is optional: absent or not an integer (a string, or 12.5), it becomes 0 and the
    // state is still accepted.
    out.pid = pid != state.end() && pid->is_number_integer() ? pid->get<long long>() : 0;
    return "";
}

}  // namespace supervisor
