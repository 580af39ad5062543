// With the allowed set {2, 3}: a 128-byte mask that runs across a page
// boundary into a page that cannot be read (PROT_NONE, or not mapped at all)
// is passed on unchanged, as the caller's own pointer, without the library
// reading past the boundary, and the caller sees the next definition's
// outcome with errno as it was. The kernel reads only as many bytes as it has
// CPUs for, so such a request can be one it accepts (kernel_test shows that).
// A mask that ends exactly at the boundary, or runs into a readable page, is
// rewritten as any other. With --threads, through the pthread entry points
// too.

#include <string>

#include "entry_points.h"
#include "model.h"

namespace {

// Bytes of the mask before the boundary: its first word, half of it, all but
// its last word.
constexpr std::size_t crossing_heads[] = {8, 64, 120};

// {1000} lies in the mask's last word, past the boundary for every head
// above; {2,9} in its first.
constexpr std::string_view requests[] = {"1000", "2,9"};

void check_unchanged(entry e, const cpu_set_t *mask, const std::string &what) {
    recorder_set_reading(false);
    const recorded_call before = recorder_last();
    const outcome result = pin(e, sizeof(cpu_set_t), mask);
    const recorded_call call = recorder_last();
    recorder_set_reading(true);
    expect_equal(result, outcome_of(e, 0), what + ": outcome");
    expect_arrival(e, before, call, sizeof(cpu_set_t), what);
    expect_equal(call.mask, static_cast<const void *>(mask), what + ": mask pointer passed on");
}

void check_rewritten(entry e, const cpu_set_t *mask, const cpu_set_t &want, const std::string &what) {
    const recorded_call before = recorder_last();
    const outcome result = pin(e, sizeof(cpu_set_t), mask);
    const recorded_call call = recorder_last();
    expect_equal(result, outcome_of(e, 0), what + ": outcome");
    expect_arrival(e, before, call, sizeof(cpu_set_t), what);
    expect_equal(call.copy, want, what + ": mask passed on");
}

}  // namespace

int main(int argc, char **argv) {
    const bool threads = threads_flag(argc, argv);
    const cpu_set_t allowed = cpus("2,3");
    // Started now, so that no thread stack is mapped into a page left unmapped.
    other_thread();

    for (const entry e : entries_for(threads)) {
        for (const std::string_view list : requests) {
            const cpu_set_t request = cpus(list);
            const cpu_set_t want = model_rewrite(allowed, request);
            const std::string name = std::string(name_of(e)) + ", request {" + std::string(list) + "}";
            for (const std::size_t head : crossing_heads) {
                const std::string where = ", " + std::to_string(head) + " bytes before the boundary, then ";
                for (const beyond next : {beyond::unreadable, beyond::unmapped}) {
                    check_unchanged(e, straddling_mask(request, head, next),
                                    name + where + std::string(describe_beyond(next)));
                }
                check_rewritten(e, straddling_mask(request, head, beyond::readable), want,
                                name + where + std::string(describe_beyond(beyond::readable)));
            }
            // Ending exactly at the boundary is no crossing.
            for (const beyond next : {beyond::unreadable, beyond::unmapped}) {
                check_rewritten(
                    e, straddling_mask(request, sizeof(cpu_set_t), next), want,
                    name + ", ending at the boundary, then " + std::string(describe_beyond(next)));
            }
        }
    }
    expect(preloaded(), "sched_setaffinity is not a preloaded libaffinity object's");
    expect(!threads || preloaded("pthread_setaffinity_np"),
           "pthread_setaffinity_np is not a preloaded libaffinity object's");
    return finish("page boundary");
}
