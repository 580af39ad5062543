// libFuzzer target for the agent's parser of the container process state
// that a runtime sends with a container's listener: whatever the text and
// the number of descriptors beside it, the parser returns (no abort, no
// read outside the text), and a state it accepts names a listener among
// the descriptors and a container id that goes into a log line and a file
// descriptor store's name as it is. The first byte of an input is the
// number of descriptors, the rest the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/process_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t descriptors = data[0] % 8;
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    supervisor::process_state state;
    if (supervisor::parse_process_state(text, descriptors, state).empty()) {
        if (state.listener >= descriptors || !supervisor::valid_container_id(state.id)) {
            std::abort();
        }
    }
    static_cast<void>(supervisor::state_complete(text));
    return 0;
}
