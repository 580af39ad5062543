// Given the allowed set in RECORDER_ALLOWED and a thread's 128-byte request,
// the next definition receives the request's own target (pid 0, the same
// thread or attribute), size 128 and this mask. Run once per allowed set;
// the rows for that set are checked, through sched_setaffinity, and with
// --threads through the pthread entry points too.

#include <cstdlib>
#include <string_view>

#include "entry_points.h"

namespace {

struct policy_case {
    std::string_view allowed;  // as in RECORDER_ALLOWED; "fail": capture fails
    std::string_view request;
    std::string_view passed_on;
};

// The one list of the allowed sets: tests/cmake/library.cmake reads this table,
// a row to a line, and runs one test per allowed set in it.
constexpr policy_case cases[] = {
    {"2,3", "5", "3"},  // 5 mod 2 = 1: the second allowed CPU
    {"2,3", "4", "2"},
    {"2,3", "1", "3"},
    {"2,3", "64", "2"},
    {"2,3", "2,9", "2"},
    {"2,3", "2", "2"},
    {"2,3", "2,3", "2,3"},
    {"2,3", "5,6", "5,6"},    // several CPUs, none allowed: unchanged
    {"2,3", "5,64", "5,64"},  // the same, in different words
    {"2,3", "", ""},
    {"2,3", "0-1023", "2,3"},
    {"4-7", "0", "4"},
    {"4-7", "9", "5"},
    {"4-7", "1023", "7"},
    {"4-7", "1,2", "1,2"},
    {"4-7", "3-5,100", "4,5"},
    {"1,2", "0", "1"},
    {"1,2", "3", "2"},
    {"1,2", "1", "1"},
    {"64,130,700", "200", "700"},
    {"64,130,700", "65", "700"},
    {"64,130,700", "63", "64"},
    {"64,130,700", "1000", "130"},
    {"64,130,700", "0,130,1023", "130"},
    {"64,130,700", "1,1000", "1,1000"},
    {"63,64", "127", "64"},  // allowed set straddling a word boundary
    {"63,64", "128", "63"},
    {"0", "1023", "0"},
    {"1023", "0", "1023"},
    {"0-1023", "517", "517"},
    {"0-1023", "0-1023", "0-1023"},
    {"", "5", "5"},  // nothing allowed: unchanged
    {"", "5,6", "5,6"},
    {"8", "1,2,3", "1,2,3"},
    {"8", "1", "8"},
    {"fail", "5", "5"},  // capture failed: every request passes unchanged
    {"fail", "2,9", "2,9"},
    {"fail", "", ""},
};

}  // namespace

int main(int argc, char **argv) {
    const bool threads = threads_flag(argc, argv);
    const char *const env = std::getenv("RECORDER_ALLOWED");
    const std::string_view allowed = env != nullptr ? env : "fail";
    int rows = 0;
    for (const policy_case &c : cases) {
        if (c.allowed != allowed) {
            continue;
        }
        ++rows;
        for (const entry e : entries_for(threads)) {
            const std::string row = "allowed {" + std::string(c.allowed) + "}, request {" +
                                    std::string(c.request) + "}, " + std::string(name_of(e));
            const cpu_set_t *const request = guarded_mask(cpus(c.request), sizeof(cpu_set_t), PROT_READ);
            const recorded_call before = recorder_last();
            const outcome result = pin(e, sizeof(cpu_set_t), request);
            const recorded_call call = recorder_last();
            expect_equal(result, outcome_of(e, 0), row + ": outcome");
            expect_arrival(e, before, call, sizeof(cpu_set_t), row);
            expect_equal(call.copy, cpus(c.passed_on), row + ": mask passed on");
            expect_equal(*request, cpus(c.request), row + ": the caller's mask afterwards");
        }
    }
    expect(rows > 0, "no cases for allowed set {" + std::string(allowed) + "}");
    expect_equal(recorder_getaffinity_calls(), 1,
                 "reads of the allowed set, which is captured once, at load");
    expect(preloaded(), "sched_setaffinity is not a preloaded libaffinity object's");
    expect(!threads || preloaded("pthread_setaffinity_np"),
           "pthread_setaffinity_np is not a preloaded libaffinity object's");
    return finish("policy");
}
