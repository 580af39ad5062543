// The program that supervisor_test runs under affinity-supervisor, one role
// per run; each checks what it sees against the model (tests/model.h) and
// exits 1 if any check failed. The allowed set is the affinity the program
// starts with, which is the supervisor's.
//
//   supervised_program ROLE [ARGUMENTS...]: the roles are the table at the end.
#include <fcntl.h>
#include <grp.h>
#include <linux/seccomp.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "check.h"
#include "kernel/filter.h"
#include "kernel/procmap.h"
#include "model.h"
#include "random.h"
#include "supervision.h"
#include "tree/supervise.h"

namespace {

// A thread that runs what it is given, so that a call can be made by (or
// aimed at) a thread other than the main one.
class helper {
public:
    helper() : thread_([this] { serve(); }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return tid_ != 0; });
    }
    helper(const helper &) = delete;
    helper &operator=(const helper &) = delete;
    ~helper() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    pid_t tid() const { return tid_; }
    void run(const std::function<void()> &work) {
        std::unique_lock lock(mutex_);
        work_ = &work;
        changed_.notify_all();
        changed_.wait(lock, [this] { return work_ == nullptr; });
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        tid_ = thread_id();
        changed_.notify_all();
        for (;;) {
            changed_.wait(lock, [this] { return quit_ || work_ != nullptr; });
            if (quit_) {
                return;
            }
            (*work_)();
            work_ = nullptr;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()> *work_ = nullptr;
    bool quit_ = false;
    pid_t tid_ = 0;
    std::thread thread_;
};

// A copy of a mask as map_guarded leaves it: a read past its end faults;
// with prot PROT_NONE, it cannot be read at all.
class guarded {
public:
    explicit guarded(const std::vector<unsigned char> &mask, int prot = PROT_READ)
        : bytes_(map_guarded(mask.data(), mask.size(), mask.size(), prot)) {}
    guarded(const guarded &) = delete;
    guarded &operator=(const guarded &) = delete;
    ~guarded() { munmap(bytes_.memory, bytes_.length); }
    const unsigned char *data() const { return bytes_.data; }

private:
    guarded_bytes bytes_;
};

std::string outcome(int error, const cpu_list &affinity) {
    return error == 0 ? "ok " + text(affinity) : std::string(std::strerror(error));
}

// What a pin to request should do: the model's mask, or EINVAL for none.
std::string expected_outcome(const cpu_list &allowed, const cpu_list &request) {
    const cpu_list want = model_supervise(allowed, request);
    return want.empty() ? std::string(std::strerror(EINVAL)) : "ok " + text(want);
}

// The CPUs of a table's requests: the allowed a and b, x and y outside.
struct table_cpus {
    std::size_t a;
    std::size_t b;
    std::size_t x;
    std::size_t y;
};

table_cpus pick_cpus(const cpu_list &allowed) {
    table_cpus cpus{allowed.front(), allowed.back(), 0, 0};
    std::size_t outside = 0;
    for (std::size_t cpu = 0;; ++cpu) {
        if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
            (outside++ == 0 ? cpus.x : cpus.y) = cpu;
            if (outside == 2) {
                return cpus;
            }
        }
    }
}

// The requests of the rule table, and the sizes each is passed with; those
// of a CPU the size cannot hold lose it. 8200 lies beyond the bound.
std::vector<cpu_list> table_requests(const table_cpus &c) {
    return {
        {c.a},  {c.a, c.b},   {c.b, c.x},  {c.x},  {c.y},        {c.x, c.y},  {c.x, 1000}, {c.x, c.y, 1000},
        {1000}, {1000, 1001}, {c.a, 1000}, {8191}, {8191, 8200}, {c.b, 8200}, {8200},      {}};
}
// Up to the supervisor's bound, and beyond it.
constexpr std::array<std::size_t, 8> table_sizes{
    1, 5, 8, 32, 128, 1000, supervisor::mask_bytes, 2 * supervisor::mask_bytes};

// Calls aimed at another process, which the kernel carries out itself.
std::vector<cpu_list> other_requests(const table_cpus &c) {
    return {{c.x}, {1000}, {c.a, c.x}, {c.x, c.y}, {c.b}, {}};
}
constexpr std::array<std::size_t, 3> other_sizes{8, 128, supervisor::mask_bytes};

// An idle child process, to aim calls at.
pid_t idle_child() {
    const pid_t child = fork();
    if (child == 0) {
        for (;;) {
            pause();
        }
    }
    return child;
}

void end_child(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// The kernel's own answers to other_requests, one per line, when this runs
// unsupervised.
std::string other_outcomes(const cpu_list &allowed) {
    const pid_t other = idle_child();
    std::string out;
    for (const std::size_t size : other_sizes) {
        for (const cpu_list &request : other_requests(pick_cpus(allowed))) {
            pin(other, allowed);
            const int error = pin(other, request, size);
            out += outcome(error, affinity_of(other)) + ";";
        }
    }
    end_child(other);
    return out;
}

// The bytes of a mask the kernel copies from a caller: its cpumask size,
// which the raw sched_getaffinity answers with.
std::size_t kernel_mask_size() {
    std::vector<unsigned char> mask(supervisor::mask_bytes, 0);
    const long copied = syscall(SYS_sched_getaffinity, 0, mask.size(), mask.data());
    return copied > 0 ? static_cast<std::size_t>(copied) : supervisor::mask_bytes;
}

// A mask of readable bytes in memory of protection prot (written first),
// followed by an inaccessible page; with after_none, it starts a mapping
// that an inaccessible one precedes.
class placed {
public:
    placed(const std::vector<unsigned char> &mask, std::size_t readable, int prot, bool after_none = false)
        : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
          span_(std::max(page_, (readable + page_ - 1) / page_ * page_)),
          memory_(mmap(nullptr, span_ + (2 * page_), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
        if (memory_ == MAP_FAILED) {
            std::abort();
        }
        auto *const body = static_cast<unsigned char *>(memory_) + page_;
        if (mprotect(body, span_, PROT_READ | PROT_WRITE) != 0) {
            std::abort();
        }
        data_ = after_none ? body : body + span_ - readable;
        std::copy(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(std::min(readable, mask.size())),
                  data_);
        if (mprotect(body, span_, prot) != 0) {
            std::abort();
        }
    }
    placed(const placed &) = delete;
    placed &operator=(const placed &) = delete;
    ~placed() { munmap(memory_, span_ + (2 * page_)); }
    const unsigned char *data() const { return data_; }

private:
    std::size_t page_;
    std::size_t span_;
    void *memory_;
    unsigned char *data_ = nullptr;
};

// The start of a mapping named name in this process's maps, or null.
const void *mapping_named(const std::string &name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) {
            return reinterpret_cast<const void *>(
                std::stoull(line, nullptr, 16));  // NOLINT(performance-no-int-to-ptr)
        }
    }
    return nullptr;
}

// Pins of target to an allowed CPU from masks placed where the kernel may
// or may not read them, one outcome each ("name: outcome;"), so that a run
// under the supervisor can be compared with the kernel's own answers.
std::string placement_outcomes(const cpu_list &allowed, pid_t target) {
    const std::size_t kernel = kernel_mask_size();
    const std::vector<unsigned char> mask = encode({allowed.front()}, supervisor::mask_bytes);
    std::string out;
    const auto try_pin = [&](const std::string &name, std::size_t length, const void *at, bool any_content) {
        pin(target, allowed);
        const int error = pin(target, length, at);
        // A mask whose content is not the test's ([vvar]): only whether it faults.
        const std::string seen = any_content ? std::string(error == EFAULT ? "faults" : "does not fault")
                                             : outcome(error, error == 0 ? affinity_of(target) : cpu_list{});
        out += name + ": " + seen + ";";
    };
    struct placement {
        std::string name;
        std::size_t readable;
        std::size_t length;
        int prot;
        bool after_none;
    };
    const std::vector<placement> table{
        {"8 bytes of 8", 8, 8, PROT_READ, false},
        {"4 bytes of 4", 4, 4, PROT_READ, false},
        {"8 readable of 16", 8, 16, PROT_READ, false},
        {"the kernel's size", kernel, kernel, PROT_READ, false},
        {"the kernel's size less 8 of it", kernel - 8, kernel, PROT_READ, false},
        {"the kernel's size of 128", kernel, 128, PROT_READ, false},
        {"the kernel's size of 1024", kernel, 1024, PROT_READ, false},
        {"the kernel's size of 2048", kernel, 2048, PROT_READ, false},
        {"the kernel's size less 8 of 1024", kernel - 8, 1024, PROT_READ, false},
        {"1024 of 1024", 1024, 1024, PROT_READ, false},
        {"8 bytes at a mapping's start after a PROT_NONE one", 8, 8, PROT_READ, true},
        {"128 bytes at a mapping's start after a PROT_NONE one", 128, 128, PROT_READ, true},
        {"8 bytes PROT_WRITE only", 8, 8, PROT_WRITE, false},
        {"128 bytes PROT_WRITE only", 128, 128, PROT_WRITE, false},
        {"8 bytes PROT_EXEC only", 8, 8, PROT_EXEC, false},
        {"128 bytes PROT_EXEC only", 128, 128, PROT_EXEC, false},
        {"8 bytes PROT_WRITE|PROT_EXEC", 8, 8, PROT_WRITE | PROT_EXEC, false},
        {"8 bytes PROT_NONE", 8, 8, PROT_NONE, false},
    };
    for (const placement &p : table) {
        const placed copy(mask, p.readable, p.prot, p.after_none);
        try_pin(p.name, p.length, copy.data(), false);
    }
    // The length is the call's unsigned int: 2^32 + 8 is 8.
    const placed eight(mask, 8, PROT_READ);
    try_pin("8 bytes of length 2^32 + 8", (std::size_t{1} << 32) + 8, eight.data(), false);
    if (const void *const vvar = mapping_named("[vvar]")) {
        try_pin("[vvar]", 8, vvar, true);
        try_pin("[vvar], the kernel's size", kernel, vvar, true);
    }
    pin(target, allowed);
    return out;
}

// What the kernel answers for the placements, by the main thread and for
// another thread.
std::string placements(const cpu_list &allowed) {
    helper other;
    return placement_outcomes(allowed, 0) + placement_outcomes(allowed, other.tid());
}

// The placements of placement_outcomes, for each target.
constexpr std::size_t placement_count = 21;

// Each placement's outcome ("name: outcome;" items) against the kernel's.
void compare_placements(const std::string &ours, const std::string &kernels) {
    std::size_t at = 0;
    std::size_t their_at = 0;
    for (int n = 0; at < ours.size() || their_at < kernels.size(); ++n) {
        const std::size_t end = std::min(ours.find(';', at), ours.size());
        const std::size_t their_end = std::min(kernels.find(';', their_at), kernels.size());
        const std::string item = ours.substr(at, end - at);
        const std::string name = item.substr(0, item.find(':'));
        expect_equal(item, kernels.substr(their_at, their_end - their_at),
                     std::string(n < static_cast<int>(placement_count) ? "pid 0" : "another thread") + ", " +
                         name + ": against the kernel's own answer");
        at = end + 1;
        their_at = their_end + 1;
    }
}

int reference() {
    const cpu_list allowed = affinity_of(0);
    std::printf("%s\n%s\n", other_outcomes(allowed).c_str(), placements(allowed).c_str());
    return 0;
}

// One pin of the table: by the calling thread, of target, whose affinity
// is then compared with the model's.
void check_pin(const std::string &what, const cpu_list &allowed, pid_t target, const cpu_list &request,
               std::size_t size, const std::function<int(const void *)> &call) {
    pin(target, allowed);
    const std::vector<unsigned char> bytes = encode(request, size);
    const guarded copy(bytes);
    const unsigned char *const mask = copy.data();
    const int error = call(mask);
    const cpu_list seen = below(request, std::min(size, supervisor::mask_bytes) * 8);
    expect_equal(
        outcome(error, error == 0 ? affinity_of(target) : cpu_list{}), expected_outcome(allowed, seen),
        what + " " + text(request) + " in " + std::to_string(size) + " bytes, allowed " + text(allowed));
    if (error != 0) {
        expect_equal(text(affinity_of(target)), text(allowed), what + ": affinity after a failed pin");
    }
    expect(std::equal(bytes.begin(), bytes.end(), mask), what + ": the mask was changed");
}

// A pin that must fail with want.
void check_error(const std::string &what, int want, const std::function<int()> &call) {
    expect_equal(std::string(std::strerror(call())), std::string(std::strerror(want)), what);
}

int table(const char *reference_outcomes) {
    const cpu_list allowed = affinity_of(0);
    if (allowed.size() < 2) {
        std::fprintf(stderr, "FAIL: started with %s; run under restricted.sh\n", text(allowed).c_str());
        return 1;
    }
    const table_cpus cpus = pick_cpus(allowed);
    const pid_t main_thread = thread_id();
    helper other;
    const pid_t other_thread = other.tid();

    int cases = 0;
    for (const std::size_t size : table_sizes) {
        for (const cpu_list &request : table_requests(cpus)) {
            check_pin("pid 0", allowed, main_thread, request, size,
                      [&](const void *mask) { return pin(0, size, mask); });
            check_pin("its own thread id", allowed, other_thread, request, size, [&](const void *mask) {
                int error = 0;
                other.run([&] { error = pin(thread_id(), size, mask); });
                return error;
            });
            check_pin("the process id, from another thread", allowed, main_thread, request, size,
                      [&](const void *mask) {
                          int error = 0;
                          other.run([&] { error = pin(getpid(), size, mask); });
                          return error;
                      });
            check_pin("another thread's id", allowed, other_thread, request, size,
                      [&](const void *mask) { return pin(other_thread, size, mask); });
            cases += 4;
        }
    }

    // The bound as with-affinity(1) gives it, CPUs 0 to 8191, said here in
    // numbers of its own: the table's expectations follow mask_bytes, and
    // so would a wrong one.
    pin(0, allowed);
    const int last_read = pin(0, {8191}, 2048);
    expect_equal(outcome(last_read, last_read == 0 ? affinity_of(0) : cpu_list{}),
                 expected_outcome(allowed, {8191}), "CPU 8191 alone in 2048 bytes: read, moved inside");
    pin(0, allowed);
    check_error("CPU 8192 alone in 2048 bytes: beyond what is read, empty", EINVAL,
                [] { return pin(0, {8192}, 2048); });
    cases += 2;

    // What the kernel answers itself, as the supervisor would answer it.
    const guarded none(encode({cpus.x}, 8), PROT_NONE);
    const unsigned char *const hidden = none.data();
    for (const pid_t target : {pid_t{0}, main_thread, other_thread}) {
        const std::string whom = target == 0             ? "pid 0"
                                 : target == main_thread ? "the thread's own id"
                                                         : "another thread";
        check_error(whom + ": a mask in a PROT_NONE page", EFAULT, [&] { return pin(target, 8, hidden); });
        check_error(whom + ": a null mask", EFAULT, [&] { return pin(target, 8, nullptr); });
        check_error(whom + ": a null mask of length 0 (nothing is read: empty)", EINVAL,
                    [&] { return pin(target, 0, nullptr); });
        check_error(whom + ": a mask at an unmapped address", EFAULT,
                    [&] { return pin(target, 8, reinterpret_cast<const void *>(16)); });
        cases += 4;
    }
    // A thread that has gone: its id is no thread of the process now.
    pid_t gone = 0;
    std::thread([&] { gone = thread_id(); }).join();
    // The join returns once the thread has cleared its id, which it does
    // before the kernel has released it: until then the kernel itself can
    // still set its affinity.
    const std::string entry = "/proc/self/task/" + std::to_string(gone);
    for (int i = 0; i < 10000 && access(entry.c_str(), F_OK) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    check_error("a thread that has gone", ESRCH, [&] { return pin(gone, {cpus.a}); });
    check_error("a negative pid", ESRCH, [&] { return pin(-5, {cpus.a}); });
    cases += 2;

    if (reference_outcomes != nullptr) {
        // The reference: the kernel's answers for other processes, a line,
        // and its answers for masks placed where it may not read them.
        const std::string_view reference(reference_outcomes);
        const std::size_t newline = reference.find('\n');
        expect_equal(other_outcomes(allowed), std::string(reference.substr(0, newline)),
                     "calls aimed at another process, against the kernel's own answers");
        const std::string placed_outcomes = placements(allowed);
        compare_placements(placed_outcomes, newline == std::string_view::npos
                                                ? std::string()
                                                : std::string(reference.substr(newline + 1)));
        cases += static_cast<int>(other_sizes.size() * other_requests(cpus).size()) +
                 static_cast<int>(std::count(placed_outcomes.begin(), placed_outcomes.end(), ';'));
    }
    std::printf("table: %d pins under %s\n", cases, text(allowed).c_str());
    return finish("supervised table");
}

// A random request: a few CPUs, allowed ones, small ones or any the size
// can hold, and now and then more than the bound holds.
cpu_list random_request(random_source &random, const cpu_list &allowed, std::size_t size) {
    cpu_list out;
    for (std::size_t i = random.below(5); i > 0; --i) {
        const std::size_t kind = random.below(10);
        std::size_t cpu = 0;
        if (kind < 3) {
            cpu = allowed[random.below(allowed.size())];
        } else if (kind < 7) {
            cpu = random.below(64);
        } else {
            cpu = random.below(std::max<std::size_t>(size * 8, 1));
        }
        if (std::find(out.begin(), out.end(), cpu) == out.end()) {
            out.push_back(cpu);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t random_size(random_source &random) {
    const std::size_t kind = random.below(4);
    return kind == 0 ? random.below(1100) + 1
                     : std::array<std::size_t, 3>{8, 128, supervisor::mask_bytes}[random.below(3)];
}

int storm(int threads, int pins) {
    const cpu_list allowed = affinity_of(0);
    std::latch start(threads);
    std::atomic<long> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            random_source random{UINT64_C(0x2545f4914f6cdd1d) * static_cast<std::uint64_t>(t + 1)};
            start.arrive_and_wait();
            for (int i = 0; i < pins; ++i) {
                const std::size_t size = random_size(random);
                const cpu_list request = random_request(random, allowed, size);
                const pid_t whom = random.below(2) == 0 ? 0 : thread_id();
                const int error = pin(whom, request, size);
                const std::string got = outcome(error, error == 0 ? affinity_of(0) : cpu_list{});
                const std::string want =
                    expected_outcome(allowed, below(request, std::min(size, supervisor::mask_bytes) * 8));
                if (got != want) {
                    std::fprintf(stderr, "FAIL: thread %d, pin %d: %s in %zu bytes: got %s, want %s\n", t, i,
                                 text(request).c_str(), size, got.c_str(), want.c_str());
                    ++failures;
                }
                ++done;
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    expect_equal(done.load(), static_cast<long>(threads) * pins, "pins made");
    std::printf("storm: %d threads x %d pins under %s\n", threads, pins, text(allowed).c_str());
    return finish("supervised storm");
}

int random_pins(std::uint64_t seed, int count) {
    const cpu_list allowed = affinity_of(0);
    random_source random{seed};
    const pid_t main_thread = thread_id();
    helper other;
    for (int i = 0; i < count && failures == 0; ++i) {
        const std::size_t size = random.below(20) == 0 ? random.below(4) : random_size(random);
        const cpu_list request = random_request(random, allowed, size);
        const std::vector<unsigned char> bytes = encode(request, size);
        const bool hidden = random.below(25) == 0 && size > 0;
        const guarded copy(bytes, hidden ? PROT_NONE : PROT_READ);
        const unsigned char *const mask = copy.data();
        const std::size_t kind = random.below(4);
        const pid_t target = kind == 0 || kind == 2 ? main_thread : other.tid();
        pin(target, allowed);
        int error = 0;
        if (kind == 0) {
            error = pin(0, size, mask);
        } else if (kind == 1) {
            other.run([&] { error = pin(thread_id(), size, mask); });
        } else if (kind == 2) {
            other.run([&] { error = pin(getpid(), size, mask); });
        } else {
            error = pin(other.tid(), size, mask);
        }
        const std::string got = outcome(error, error == 0 ? affinity_of(target) : cpu_list{});
        const std::string want =
            hidden ? std::string(std::strerror(EFAULT))
                   : expected_outcome(allowed, below(request, std::min(size, supervisor::mask_bytes) * 8));
        if (got != want) {
            std::fprintf(
                stderr,
                "FAIL: seed %llu, pin %d (target kind %zu): %s%s in %zu bytes, allowed %s: got %s, want %s\n",
                static_cast<unsigned long long>(seed), i, kind, hidden ? "unreadable " : "",
                text(request).c_str(), size, text(allowed).c_str(), got.c_str(), want.c_str());
            ++failures;
        }
    }
    return finish("supervised random");
}

// One pin of this process to request, which should end on want.
int expect_pin(const char *request, const char *want, bool copy_stdin) {
    if (copy_stdin) {
        std::array<char, 512> line{};
        while (std::fgets(line.data(), line.size(), stdin) != nullptr) {
            std::fputs(line.data(), stdout);
        }
    }
    const cpu_list started = affinity_of(0);
    const int error = pin(0, parse_list(request));
    const std::string got = outcome(error, affinity_of(0));
    const std::string wanted = "ok " + text(parse_list(want));
    std::printf("expect %s from %s: %s%s\n", text(parse_list(request)).c_str(), text(started).c_str(),
                got == wanted ? "ok, " : "FAIL, ", (got + " (want " + wanted + ")").c_str());
    return got == wanted ? 0 : 1;
}

int run_and_wait(const char *self, const std::vector<std::string> &arguments) {
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char *> argv{const_cast<char *>(self)};
        for (const std::string &argument : arguments) {
            argv.push_back(const_cast<char *>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(self, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int tree(const char *self) {
    const cpu_list allowed = affinity_of(0);
    const auto wrapped = [&](std::size_t cpu) { return text(model_supervise(allowed, {cpu})); };
    expect_equal(run_and_wait(self, {"expect", "1000", wrapped(1000)}), 0,
                 "a child (fork, exec) pinning itself");
    // A grandchild: a child that starts another.
    expect_equal(
        run_and_wait("/bin/sh", {"-c", std::string("exec \"$0\" expect 1001 ") + wrapped(1001), self}), 0,
        "a shell's child pinning itself");
    // A child started by a thread pinned to one CPU starts with that CPU
    // alone, and may still pin itself to another the supervisor allows.
    helper pinned;
    int status = -1;
    const std::string first = std::to_string(allowed.front());
    const std::string last = std::to_string(allowed.back());
    pinned.run([&] {
        pin(0, {allowed.front()});
        status = run_and_wait(self, {"expect", last, last});
    });
    expect_equal(status, 0,
                 "the child of a thread pinned to {" + first + "} pinning itself to {" + last + "}");

    // A pipeline: each stage pins itself; the second passes the first's
    // verdict on.
    const std::string command = "'" + std::string(self) + "' expect 1000 " + wrapped(1000) + " | '" + self +
                                "' expect 1003 " + wrapped(1003) + " --copy-stdin | cat";
    FILE *const pipeline = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipeline) != nullptr) {
        output += line.data();
    }
    expect_equal(pclose(pipeline), 0, "the pipeline's status");
    std::fputs(output.c_str(), stdout);
    expect(output.find("FAIL") == std::string::npos && std::count(output.begin(), output.end(), '\n') == 2,
           "both stages of the pipeline pinned where the rule puts them: " + output);
    return finish("supervised tree");
}

// A daemon that outlives the program, with the standard descriptors on
// /dev/null, waiting to be killed.
int linger() {
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const pid_t daemon = fork();
        if (daemon != 0) {
            std::printf("daemon %d\n", static_cast<int>(daemon));
            std::fflush(stdout);
            _exit(0);
        }
        const int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) {
            dup2(null, fd);
        }
        for (;;) {
            pause();
        }
    }
    waitpid(child, nullptr, 0);
    return 0;
}

int pin_wait() {
    const cpu_list allowed = affinity_of(0);
    const int first = pin(0, {1000});
    std::printf("pinned: %s\n", outcome(first, affinity_of(0)).c_str());
    std::fflush(stdout);
    std::array<char, 64> line{};
    if (std::fgets(line.data(), line.size(), stdin) == nullptr) {
        return 1;
    }
    const int second = pin(0, {allowed.front()});
    std::printf("after the supervisor was killed: %s\n", outcome(second, affinity_of(0)).c_str());
    expect_equal(first, 0, "the pin while supervised");
    expect_equal(std::string(std::strerror(second)), std::string(std::strerror(ENOSYS)),
                 "the pin after the supervisor was killed");
    return finish("supervised pin-wait");
}

int pin_forever(int threads) {
    const cpu_list allowed = affinity_of(0);
    std::latch going(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (std::size_t i = 0;; ++i) {
                pin(0, {(static_cast<std::size_t>(t) + i) % 64});
                if (i == 10) {
                    going.count_down();
                }
            }
        });
    }
    going.wait();
    std::printf("pinning\n");
    std::fflush(stdout);
    for (std::thread &worker : workers) {
        worker.join();
    }
    return 0;
}

// The file that holds this process's cpuset's CPUs, from /proc/self/cgroup
// (cgroup v1's cpuset hierarchy, or v2's one), or "" outside a cgroup of
// its own.
std::string cpuset_file() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const std::size_t colon = line.find(':');
        const std::size_t second = line.find(':', colon + 1);
        const std::string controllers = line.substr(colon + 1, second - colon - 1);
        const std::string path = line.substr(second + 1);
        if (path == "/") {
            continue;
        }
        if (controllers == "cpuset" && access("/sys/fs/cgroup/cpuset/cpuset.cpus", F_OK) == 0) {
            return "/sys/fs/cgroup/cpuset" + path + "/cpuset.cpus";
        }
        if (controllers.empty() && access(("/sys/fs/cgroup" + path + "/cpuset.cpus").c_str(), F_OK) == 0) {
            return "/sys/fs/cgroup" + path + "/cpuset.cpus";
        }
    }
    return "";
}

bool write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path);
    out << content << std::flush;
    return static_cast<bool>(out);
}

int follow() {
    const cpu_list allowed = affinity_of(0);
    const std::string file = cpuset_file();
    if (file.empty() || allowed.size() != 2) {
        std::fprintf(stderr, "FAIL: not in a cpuset cgroup of two CPUs (%s, %s): run under in-cpuset.sh\n",
                     file.c_str(), text(allowed).c_str());
        return 1;
    }
    const std::size_t a = allowed[0];
    const std::size_t b = allowed[1];
    // A pin to request while the cpuset holds now, as the model says.
    const auto check = [&](const std::string &when, const cpu_list &request, const cpu_list &now) {
        const int error = pin(0, request);
        expect_equal(outcome(error, affinity_of(0)), expected_outcome(now, request),
                     when + ": a pin to " + text(request));
        std::printf("%s: %s -> %s\n", when.c_str(), text(request).c_str(),
                    outcome(error, affinity_of(0)).c_str());
    };
    check("in {a,b}", {b}, allowed);
    expect(write_file(file, std::to_string(a)), "shrinking the cpuset to {a}: " + file);
    check("shrunk to {a}", {b}, {a});
    check("shrunk to {a}", {a, b}, {a});
    check("shrunk to {a}", {b, 1000}, {a});
    expect(write_file(file, plain_list({a, b})), "growing the cpuset back: " + file);
    check("grown to {a,b}", {b}, allowed);
    check("grown to {a,b}", {1001}, allowed);
    return finish("supervised follow");
}

#if defined(__x86_64__)
// sched_setaffinity as a 32-bit program makes it (int $0x80: the i386
// system call table, number 241), with arguments below 4 GiB.
long compat_call(long pid, long size, std::uint32_t mask) {
    long result = 241;
    asm volatile("int $0x80"
                 : "+a"(result)
                 : "b"(pid), "c"(size), "d"(static_cast<long>(mask))
                 : "memory", "r8", "r9", "r10", "r11");
    return result;
}

// An i386 call whose number is x86-64's sched_setaffinity (203: the i386
// setreuid32, here of a real uid 0 and an unchanged effective one, which
// root may make and others may not), for the kernel to answer: the filter
// tells the call by its architecture, not its number alone.
long compat_203() {
    long result = 203;
    asm volatile("int $0x80"
                 : "+a"(result)
                 : "b"(0L), "c"(-1L), "d"(0L)
                 : "memory", "r8", "r9", "r10", "r11");
    return result;
}

int compat_reference() {
    std::printf("%ld\n", compat_203());
    return 0;
}

int compat(const char *reference_203) {
    const long other = compat_203();
    expect_equal(other, std::strtol(reference_203, nullptr, 10),
                 "the i386 call 203 (setreuid32), against the kernel's own answer");
    const cpu_list allowed = affinity_of(0);
    void *const low =
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED) {
        std::perror("mmap MAP_32BIT");
        return 1;
    }
    const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low));
    const auto put = [&](const cpu_list &cpus) {
        const std::vector<unsigned char> bytes = encode(cpus, 128);
        std::memcpy(low, bytes.data(), bytes.size());
    };
    // Passed untouched: the kernel alone answers a CPU that does not exist
    // with EINVAL, where the supervisor would move it inside.
    put({1000});
    const long far = compat_call(0, 128, address);
    expect_equal(far, static_cast<long>(-EINVAL),
                 "a 32-bit call for {1000}: passed on to the kernel untouched");
    put({allowed.back()});
    const long near = compat_call(0, 128, address);
    expect_equal(near, 0L, "a 32-bit call for an allowed CPU");
    expect_equal(text(affinity_of(0)), text({allowed.back()}), "after the 32-bit call for an allowed CPU");
    // x32: the native architecture, another number. The kernel answers
    // EINVAL if it runs x32 calls, ENOSYS if not: never the supervisor.
    put({1000});
    errno = 0;
    const long x32 = syscall(0x40000000L | SYS_sched_setaffinity, 0, 128, low);
    const int x32_error = errno;
    expect(x32 == -1 && (x32_error == EINVAL || x32_error == ENOSYS),
           std::string("an x32 call for {1000}: ") + std::strerror(x32_error));
    std::printf("32-bit: %s, %s; x32: %s\n", std::strerror(static_cast<int>(-far)),
                near == 0 ? "pinned" : "failed", std::strerror(x32_error));
    return finish("supervised compat");
}
#endif

int exec_command(char **command);

// The user nobody: 65534, as on Debian.
constexpr uid_t nobody = 65534;

// The calling thread alone becomes nobody (the raw system calls: the C
// library's functions change every thread).
bool thread_to_nobody() {
    return syscall(SYS_setresgid, nobody, nobody, nobody) == 0 &&
           syscall(SYS_setresuid, nobody, nobody, nobody) == 0;
}

constexpr int skipped = 77;

int skip(const std::string &why) {
    std::printf("skipped: %s\n", why.c_str());
    return skipped;
}

// A page whose first touch, by this process or by a reader of its memory,
// waits until it is filled (userfaultfd), so that a read of it is held.
class held_page {
public:
    held_page() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        // Without UFFD_USER_MODE_ONLY, so that the kernel's own reads wait
        // too: that takes root (CAP_SYS_PTRACE) or vm.unprivileged_userfaultfd.
        fd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
        if (fd_ < 0) {
            problem_ = std::string("userfaultfd: ") + std::strerror(errno) +
                       " (it needs root or vm.unprivileged_userfaultfd=1)";
            return;
        }
        uffdio_api api{};
        api.api = UFFD_API;
        memory_ = mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        uffdio_register range{};
        range.range.start = reinterpret_cast<std::uintptr_t>(memory_);
        range.range.len = page_;
        range.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (ioctl(fd_, UFFDIO_API, &api) != 0 || memory_ == MAP_FAILED ||
            ioctl(fd_, UFFDIO_REGISTER, &range) != 0) {
            problem_ = std::string("userfaultfd registration: ") + std::strerror(errno);
        }
    }
    held_page(const held_page &) = delete;
    held_page &operator=(const held_page &) = delete;
    ~held_page() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (memory_ != MAP_FAILED) {
            munmap(memory_, page_);
        }
    }
    const std::string &problem() const { return problem_; }
    const void *data() const { return memory_; }
    // Whether a read of the page is waiting now (within ten seconds).
    bool wait_for_read() const {
        pollfd ready{fd_, POLLIN, 0};
        uffd_msg message{};
        return poll(&ready, 1, 10000) == 1 && read(fd_, &message, sizeof message) == sizeof message &&
               message.event == UFFD_EVENT_PAGEFAULT;
    }
    // Fills the page with bytes, which lets the held read go on.
    bool release(const std::vector<unsigned char> &bytes) const {
        std::vector<unsigned char> content(page_, 0);
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), page_)),
                  content.begin());
        uffdio_copy copy{};
        copy.dst = reinterpret_cast<std::uintptr_t>(memory_);
        copy.src = reinterpret_cast<std::uintptr_t>(content.data());
        copy.len = page_;
        return ioctl(fd_, UFFDIO_COPY, &copy) == 0;
    }

private:
    std::size_t page_;
    int fd_ = -1;
    void *memory_ = MAP_FAILED;
    std::string problem_;
};

// As root: a thread that has made itself nobody pins the root main thread.
// The kernel refuses it (EPERM): the caller's rights decide.
int credentials() {
    if (geteuid() != 0) {
        return skip("a thread of root changing its own user takes root");
    }
    const cpu_list allowed = affinity_of(0);
    const pid_t main_thread = thread_id();
    int error = 0;
    std::thread([&] { error = thread_to_nobody() ? pin(main_thread, {allowed.front()}) : -1; }).join();
    std::printf("a thread that became nobody pins the root main thread: %s; the main thread runs on %s\n",
                error < 0 ? "cannot become nobody" : outcome(error, {}).c_str(),
                text(affinity_of(0)).c_str());
    // Of the same user and another group, to a CPU outside the set: the
    // kernel's own answer, as the supervisor stands in only for a thread of
    // the same user and group.
    std::thread([&] {
        error = syscall(SYS_setresgid, nobody, nobody, nobody) == 0 ? pin(main_thread, {1000}) : -1;
    }).join();
    std::printf(
        "a thread of another group pins the root main thread to CPU 1000: %s; the main thread runs on %s\n",
        error < 0 ? "cannot change its group" : outcome(error, {}).c_str(), text(affinity_of(0)).c_str());
    return 0;
}

// As root, as the first process of a pid namespace of its own (with a /proc
// of its own; pid 2 under a supervisor, which stands in for the
// namespace's init): a thread that has made itself nobody pins another
// such thread; while the mask is read, that thread ends and its id goes to
// a new root process. The kernel then answers for the new process, with
// the caller's rights.
int stand_in() {
    if (geteuid() != 0 || getpid() > 2) {
        return skip("this runs as root, as a pid namespace's init (unshare -p -f --mount-proc)");
    }
    const held_page held;
    if (!held.problem().empty()) {
        return skip(held.problem());
    }
    const cpu_list allowed = affinity_of(0);
    std::mutex mutex;
    std::condition_variable changed;
    bool end_target = false;
    pid_t target = 0;
    std::thread target_thread([&] {
        const bool nobody_now = thread_to_nobody();
        std::unique_lock lock(mutex);
        target = nobody_now ? thread_id() : -1;
        changed.notify_all();
        changed.wait(lock, [&] { return end_target; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return target != 0; });
    }
    if (target < 0) {
        target_thread.join();
        return skip("a thread cannot become nobody");
    }
    int error = -1;
    std::thread caller([&] { error = thread_to_nobody() ? pin(target, 8, held.data()) : -1; });
    const bool held_read = held.wait_for_read();
    {
        std::lock_guard lock(mutex);
        end_target = true;
    }
    changed.notify_all();
    target_thread.join();
    const std::string entry = "/proc/self/task/" + std::to_string(target);
    for (int i = 0; i < 10000 && access(entry.c_str(), F_OK) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The next process gets the ended thread's id; should another task of
    // the namespace take it first (a busy machine), the id is asked for
    // again, while the read is still held.
    bool reused = false;
    pid_t process = -1;
    for (int attempt = 0; attempt < 100 && process != target; ++attempt) {
        if (process > 0) {
            end_child(process);
        }
        reused = write_file("/proc/sys/kernel/ns_last_pid", std::to_string(target - 1));
        process = fork();
        if (process == 0) {
            for (;;) {
                pause();
            }
        }
        if (!reused || process < 0) {
            break;
        }
    }
    // The new process starts with this thread's affinity (pinning it here
    // would wait for the supervisor, whose read is held).
    held.release(encode({allowed.front()}, 8));
    caller.join();
    std::printf("the read was held: %s; the ended thread's id went to a root process: %s\n",
                held_read ? "yes" : "no", reused && process == target ? "yes" : "no");
    std::printf("its pin: %s; the root process runs on %s\n", outcome(error, {}).c_str(),
                text(affinity_of(process)).c_str());
    end_child(process);
    return 0;
}

// As root: a child in a new pid namespace pins the id its parent knows it
// by, which names nothing in its own namespace.
int other_namespace() {
    if (geteuid() != 0) {
        return skip("a new pid namespace takes root");
    }
    const cpu_list allowed = affinity_of(0);
    // The new namespace is asked for in a process of its own: one that has
    // asked for it can start no more threads (LeakSanitizer's at exit).
    const pid_t middle = fork();
    if (middle == 0) {
        std::array<int, 2> ends{};
        if (pipe(ends.data()) != 0 || unshare(CLONE_NEWPID) != 0) {
            const int status = skip(std::string("unshare(CLONE_NEWPID): ") + std::strerror(errno));
            std::fflush(stdout);
            _exit(status);
        }
        const pid_t child = fork();
        if (child == 0) {
            close(ends[1]);
            pid_t outer = 0;
            if (read(ends[0], &outer, sizeof outer) != sizeof outer) {
                _exit(1);
            }
            const int error = pin(outer, {allowed.front()});
            std::printf("in its own pid namespace, a pin of the id its parent knows it by: %s\n",
                        outcome(error, {}).c_str());
            std::fflush(stdout);
            _exit(0);
        }
        close(ends[0]);
        static_cast<void>(write(ends[1], &child, sizeof child));
        close(ends[1]);
        int status = 0;
        waitpid(child, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    waitpid(middle, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A process that is not root and has made itself undumpable pins itself:
// the kernel answers as it would for any process.
int undumpable() {
    if (getuid() == 0) {
        return skip("run as a user other than root (as-nobody)");
    }
    const cpu_list allowed = affinity_of(0);
    const table_cpus cpus = pick_cpus(allowed);
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return skip(std::string("PR_SET_DUMPABLE: ") + std::strerror(errno));
    }
    for (const cpu_list &request : std::vector<cpu_list>{{cpus.a}, {cpus.a, cpus.b}, {cpus.x}}) {
        const int error = pin(0, request);
        std::printf("undumpable, a pin to %s: %s\n", text(request).c_str(),
                    outcome(error, error == 0 ? affinity_of(0) : cpu_list{}).c_str());
        pin(0, allowed);
    }
    return 0;
}

// COMMAND as nobody, where this runs as root.
int as_nobody(char **command) {
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                          setresuid(nobody, nobody, nobody) != 0)) {
        std::perror("becoming nobody");
        return 1;
    }
    execv(command[0], command);
    if (errno == EACCES) {
        return skip(std::string("nobody may not run ") + command[0] +
                    " (a directory on the way closed to others?)");
    }
    std::perror(command[0]);
    return 127;
}

// COMMAND with at most limit descriptors open (RLIMIT_NOFILE).
int with_file_limit(const char *limit, char **command) {
    const rlimit files{std::strtoul(limit, nullptr, 10), std::strtoul(limit, nullptr, 10)};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
        std::perror("setrlimit");
        return 1;
    }
    return exec_command(command);
}

// count pins of a CPU that does not exist, each moved inside.
int many_pins(int count) {
    const cpu_list allowed = affinity_of(0);
    const std::string want = expected_outcome(allowed, {1000});
    for (int i = 0; i < count; ++i) {
        const int error = pin(0, {1000});
        const std::string got = outcome(error, error == 0 ? affinity_of(0) : cpu_list{});
        if (got != want) {
            expect_equal(got, want,
                         "pin " + std::to_string(i) + " of " + std::to_string(count) + " to {1000}");
            break;
        }
    }
    return finish("supervised many-pins");
}

// sched_setattr's argument (linux/sched/types.h, which clashes with the C
// library's sched.h).
struct sched_attr {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
};

// A SCHED_DEADLINE thread pins itself to fewer CPUs than its root domain
// spans: the kernel answers EBUSY.
int deadline() {
    const cpu_list allowed = affinity_of(0);
    int error = 0;
    std::string problem;
    std::thread([&] {
        sched_attr attributes{};
        attributes.size = sizeof attributes;
        attributes.sched_policy = SCHED_DEADLINE;
        attributes.sched_runtime = 1000000;
        attributes.sched_deadline = 100000000;
        attributes.sched_period = 100000000;
        if (syscall(SYS_sched_setattr, 0, &attributes, 0) != 0) {
            problem = std::string("SCHED_DEADLINE: ") + std::strerror(errno) +
                      " (it takes root, and an affinity of the whole root domain)";
            return;
        }
        error = pin(0, {allowed.front()});
    }).join();
    if (!problem.empty()) {
        return skip(problem);
    }
    std::printf("a SCHED_DEADLINE thread pins itself to one CPU: %s\n", outcome(error, {}).c_str());
    return 0;
}

// A thread pins itself and is interrupted by a signal before the
// supervisor, busy with a read another pin holds, receives its call: the
// supervisor serves the pins that come after. Then one interrupted while
// its mask is read: its call ends, and nothing is pinned for it.
int gone_before_received() {
    const held_page held;
    if (!held.problem().empty()) {
        return skip(held.problem());
    }
    const cpu_list allowed = affinity_of(0);
    struct sigaction interrupt = {};
    interrupt.sa_handler = [](int) {};
    sigaction(SIGUSR1, &interrupt, nullptr);  // no SA_RESTART: the call ends with EINTR
    std::string held_outcome;
    std::thread holder([&] {
        const int error = pin(0, 8, held.data());
        held_outcome = outcome(error, error == 0 ? affinity_of(0) : cpu_list{});
    });
    expect(held.wait_for_read(), "the first pin's mask read is held");
    std::atomic<pid_t> interrupted{0};
    int interrupted_error = -1;
    std::thread second([&] {
        interrupted = thread_id();
        interrupted_error = pin(0, {1000});
    });
    while (interrupted == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // In the call: its number in /proc/TID/syscall.
    const std::string call = "/proc/self/task/" + std::to_string(interrupted.load()) + "/syscall";
    for (int i = 0; i < 10000; ++i) {
        std::ifstream in(call);
        long number = -1;
        in >> number;
        if (number == SYS_sched_setaffinity) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    syscall(SYS_tgkill, getpid(), interrupted.load(), SIGUSR1);
    second.join();
    expect(held.release(encode({allowed.front()}, 8)), "the held read let go");
    holder.join();
    expect_equal(held_outcome, expected_outcome(allowed, {allowed.front()}), "the held pin");
    std::printf("the interrupted pin: %s\n", std::strerror(interrupted_error));
    const int error = pin(0, {1000});
    expect_equal(outcome(error, error == 0 ? affinity_of(0) : cpu_list{}), expected_outcome(allowed, {1000}),
                 "a pin after the interrupted one");

    // Interrupted while the supervisor reads its mask: the call is over
    // (EINTR) when the read completes, and the thread, still there under
    // the same id, keeps the affinity it had.
    const held_page abandoned;
    if (abandoned.problem().empty()) {
        std::atomic<pid_t> reader{0};
        std::atomic<int> abandoned_error{-1};
        cpu_list before;
        cpu_list after;
        std::mutex mutex;
        std::condition_variable changed;
        bool served = false;
        std::thread caller([&] {
            before = affinity_of(0);
            reader = thread_id();
            abandoned_error = pin(0, 8, abandoned.data());
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return served; });
            after = affinity_of(0);
        });
        expect(abandoned.wait_for_read(), "the abandoned pin's mask read is held");
        syscall(SYS_tgkill, getpid(), reader.load(), SIGUSR1);
        while (abandoned_error < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::size_t other = allowed.front() == before.front() ? allowed.back() : allowed.front();
        expect(abandoned.release(encode({other}, 8)), "the abandoned read let go");
        // Served in turn: once this pin is answered, the abandoned one was.
        std::thread([&] { pin(0, allowed); }).join();
        {
            std::lock_guard lock(mutex);
            served = true;
        }
        changed.notify_all();
        caller.join();
        expect_equal(std::string(std::strerror(abandoned_error.load())), std::string(std::strerror(EINTR)),
                     "the abandoned pin");
        expect_equal(text(after), text(before), "the abandoned pin's thread's affinity afterwards");
    }
    return finish("supervised gone-before-received");
}

// Moved to a cpuset of CPUS ("d,a"), made here next to its own, every pin
// lands where the rule puts it in that one; before, a thread moved there
// alone. The group is named first, so
// that the test can remove it should this process die; it is removed here
// after the program has gone back.
int moved(const char *cpus) {
    const std::string own_file = cpuset_file();
    if (own_file.empty()) {
        std::fprintf(stderr, "FAIL: not in a cpuset cgroup of its own: run under in-cpuset.sh\n");
        return 1;
    }
    const std::string own = own_file.substr(0, own_file.rfind('/'));
    const std::string parent = own.substr(0, own.rfind('/'));
    const std::string group = parent + "/affinity-test." + std::to_string(getpid());
    std::printf("group %s\n", group.c_str());
    std::fflush(stdout);
    const bool v1 = access((parent + "/cpuset.mems").c_str(), F_OK) == 0 &&
                    access((parent + "/cgroup.subtree_control").c_str(), F_OK) != 0;
    std::string mems;
    if (v1) {
        std::ifstream in(parent + "/cpuset.mems");
        std::getline(in, mems);
    }
    bool made = mkdir(group.c_str(), 0755) == 0 && (!v1 || write_file(group + "/cpuset.mems", mems)) &&
                write_file(group + "/cpuset.cpus", cpus);
    // A thread of its own moved there alone (cgroup v1 moves threads one by
    // one; v2 only in a threaded subtree), pinned by the main thread, which
    // stays where it started: the pin lands where the rule puts it in the
    // thread's own cpuset, as the kernel, which checks the mask against the
    // target's cpuset, does without the supervisor.
    if (made && v1) {
        const helper worker;
        const std::string tid = std::to_string(worker.tid());
        if (write_file(group + "/tasks", tid)) {
            const cpu_list there = affinity_of(worker.tid());
            const cpu_list started = parse_list(cpus);
            for (const cpu_list &request :
                 std::vector<cpu_list>{{started.front()}, {started.back()}, {1000}}) {
                const int error = pin(worker.tid(), request);
                const std::string got = outcome(error, error == 0 ? affinity_of(worker.tid()) : cpu_list{});
                expect_equal(got, expected_outcome(there, request),
                             "a thread moved to " + text(there) + " alone, a pin of it to " + text(request));
                std::printf("a thread moved to %s alone: %s -> %s\n", text(there).c_str(),
                            text(request).c_str(), got.c_str());
            }
            expect(write_file(own + "/tasks", tid), "the thread moved back");
        } else {
            expect(false, "the thread moved to " + group);
        }
    }
    made = made && write_file(group + "/cgroup.procs", std::to_string(getpid()));
    expect(made, "a cpuset of " + std::string(cpus) + " made and the program moved into it: " + group);
    if (made) {
        const cpu_list inside = affinity_of(0);
        const cpu_list started = parse_list(cpus);
        const std::size_t d = started.front();
        const std::size_t a = started.back();
        for (const cpu_list &request : std::vector<cpu_list>{{d}, {a}, {d, a}, {1000}, {a + 1}, {d, 1000}}) {
            const int error = pin(0, request);
            const std::string got = outcome(error, error == 0 ? affinity_of(0) : cpu_list{});
            expect_equal(got, expected_outcome(inside, request),
                         "moved to " + text(inside) + ", a pin to " + text(request));
            std::printf("moved to %s: %s -> %s\n", text(inside).c_str(), text(request).c_str(), got.c_str());
            pin(0, inside);
        }
    }
    write_file(own + "/cgroup.procs", std::to_string(getpid()));
    rmdir(group.c_str());
    return finish("supervised moved");
}

// Installs a filter whose action for system call nr (only when its second
// argument's low 32 bits are second, if given) is action; flags as for
// seccomp. Returns what seccomp returns: a listener, 0, or -1.
long install(std::uint32_t nr, std::optional<std::uint32_t> second, std::uint32_t action,
             unsigned int flags) {
    const auto load = [flags](auto code) {
        const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
        return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
    };
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return second ? load(supervisor::call_filter(nr, *second, action))
                  : load(supervisor::call_filter(nr, action));
}

int exec_command(char **command) {
    execv(command[0], command);
    std::perror(command[0]);
    return 127;
}

// A listener that is not the supervisor's, for a system call no one makes
// here (acct), kept open across exec.
int foreign(char **command) {
    const long listener =
        install(__NR_acct, std::nullopt, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
    // Listeners are close-on-exec; this one must outlive the exec.
    if (listener < 0 || fcntl(static_cast<int>(listener), F_SETFD, 0) != 0) {
        std::perror("seccomp");
        return 1;
    }
    return exec_command(command);
}

// seccomp fails for the command as a kernel or a container's profile
// makes it fail: no seccomp at all, a profile that refuses it, a kernel
// without user notification, or one that cannot let a call continue.
int refuse(std::string_view how, char **command) {
    long result = -1;
    if (how == "enosys" || how == "eperm" || how == "einval") {
        const std::uint32_t error = how == "enosys" ? ENOSYS : how == "eperm" ? EPERM : EINVAL;
        result = install(__NR_seccomp, std::nullopt, SECCOMP_RET_ERRNO | error, 0);
    } else if (how == "vm-readv" || how == "vm-readv-query") {
        // As Docker's default profile refuses process_vm_readv; and as a
        // kernel before 6.11 knows no PROCMAP_QUERY, so that the maps file
        // is read.
        result = install(__NR_process_vm_readv, std::nullopt, SECCOMP_RET_ERRNO | EPERM, 0);
        if (result == 0 && how == "vm-readv-query") {
            result = install(__NR_ioctl, static_cast<std::uint32_t>(supervisor::procmap_query_request),
                             SECCOMP_RET_ERRNO | ENOTTY, 0);
        }
    } else if (how == "continue") {
        // A kernel before 5.5 refuses the flag with EINVAL.
        result = install(__NR_ioctl, static_cast<std::uint32_t>(SECCOMP_IOCTL_NOTIF_SEND),
                         SECCOMP_RET_ERRNO | EINVAL, 0);
    }
    if (result < 0) {
        std::perror("seccomp");
        return 1;
    }
    return exec_command(command);
}

// As an init that ends when it has no child left: a child that leaves an
// orphan behind, which comes back to this process (its pid namespace's
// init, or a subreaper), then every child waited for until ECHILD. Says
// whether it is supervised and how many it reaped, and exits 7.
int reaper() {
    const pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) {
            usleep(100000);
            _exit(0);
        }
        _exit(0);
    }
    int reaped = 0;
    for (;;) {
        if (wait(nullptr) > 0) {
            ++reaped;
        } else if (errno != EINTR) {
            break;
        }
    }
    std::printf("seccomp %d, reaped %d\n", prctl(PR_GET_SECCOMP), reaped);
    return 7;
}

// Says "ready" and waits for a signal: SIGRTMIN ends it with 4 ("second"),
// and with mode "catch" SIGTERM ends it with 3 ("term"); with "default"
// SIGTERM keeps its default action.
int init_signals(std::string_view mode) {
    struct sigaction on_second = {};
    on_second.sa_handler = [](int) {
        static_cast<void>(write(1, "second\n", 7));
        _exit(4);
    };
    sigaction(SIGRTMIN, &on_second, nullptr);
    if (mode == "catch") {
        struct sigaction on_term = {};
        on_term.sa_handler = [](int) {
            static_cast<void>(write(1, "term\n", 5));
            _exit(3);
        };
        // Both pending: SIGTERM is taken first, and its handler must run
        // before the other's.
        sigaddset(&on_term.sa_mask, SIGRTMIN);
        sigaction(SIGTERM, &on_term, nullptr);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

// The signals the signal table sends, each by one way (to the pid
// namespace's init from outside, to the program's process group, by the
// terminal), and the one that ends the count, sent to the program itself.
constexpr std::array<int, 5> counted_signals{SIGTERM, SIGHUP, SIGURG, SIGINT, SIGWINCH};
std::array<std::atomic<int>, 65> arrivals{};
std::atomic<bool> count_ended{false};

// MODE catch: a handler for each counted signal counts it; block: they
// are blocked, and the pending ones are counted at the end; wait: blocked
// and taken by sigwaitinfo. Prints "ready", then at SIGRTMIN (caught) the
// count, "SIGNAL=N ...", and exits 0.
int signal_count(std::string_view mode) {
    struct sigaction on_end = {};
    on_end.sa_handler = [](int) { count_ended = true; };
    sigaction(SIGRTMIN, &on_end, nullptr);
    sigset_t counted;
    sigemptyset(&counted);
    for (const int number : counted_signals) {
        sigaddset(&counted, number);
    }
    if (mode == "catch") {
        struct sigaction on_counted = {};
        on_counted.sa_handler = [](int number) { ++arrivals[static_cast<std::size_t>(number)]; };
        for (const int number : counted_signals) {
            sigaction(number, &on_counted, nullptr);
        }
    } else {
        sigprocmask(SIG_BLOCK, &counted, nullptr);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!count_ended) {
        if (mode == "wait") {
            const int number = sigwaitinfo(&counted, nullptr);
            if (number > 0) {
                ++arrivals[static_cast<std::size_t>(number)];
            }
        } else {
            pause();
        }
    }
    if (mode == "block") {
        sigset_t pending;
        sigpending(&pending);
        for (const int number : counted_signals) {
            arrivals[static_cast<std::size_t>(number)] = sigismember(&pending, number);
        }
    }
    for (const int number : counted_signals) {
        std::printf("%s=%d ", sigabbrev_np(number), arrivals[static_cast<std::size_t>(number)].load());
    }
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

// This process's no_new_privs and seccomp filters, as its status gives them.
std::string seccomp_state() {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string out;
    while (std::getline(status, line)) {
        if (line.rfind("NoNewPrivs:", 0) == 0 || line.rfind("Seccomp:", 0) == 0 ||
            line.rfind("Seccomp_filters:", 0) == 0) {
            out += line + " ";
        }
    }
    return out;
}

// Asked to supervise this process where it cannot (the test runs it so):
// the reason, and the process as it was, with no filter more and
// no_new_privs as before, as a task that then runs as it is (the Slurm
// plugin's fallback=run) must be.
int refused_cleanly() {
    const std::string before = seccomp_state();
    const std::string problem = supervisor::supervise_this_process();
    const std::string after = seccomp_state();
    std::printf("refused: %s\nbefore: %s\nafter:  %s\n", problem.c_str(), before.c_str(), after.c_str());
    expect(!problem.empty(), "supervising this process is refused");
    expect_equal(after, before, "the process's no_new_privs and filters after the refusal");
    return finish("supervised refused-cleanly");
}

// COMMAND as the first process of a pid namespace of its own, with a /proc
// of its own (root): unshare -p -f --mount-proc, save that this exits with
// the first process's status, or 128 plus the number of the signal that
// killed it (unshare does not). SIGINT and SIGQUIT from the terminal are
// ignored here, as unshare ignores them.
int own_pid_namespace(char **command) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        std::perror("unshare");
        return 1;
    }
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    // Waiting takes SIGCHLD's default; the command gets the disposition
    // this was started with.
    struct sigaction child_default = {};
    struct sigaction inherited = {};
    child_default.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &child_default, &inherited);
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        sigaction(SIGCHLD, &inherited, nullptr);
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            std::perror("mount");
            _exit(1);
        }
        _exit(exec_command(command));
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            _exit(1);
        }
    }
    // Without the exit handlers: LeakSanitizer's fails in a process that
    // has asked for a new pid namespace.
    std::fflush(nullptr);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// COMMAND in a user namespace of its own (no ids mapped: the user stays
// who it is), so that the limit on the user's processes counts this run's
// alone, limited to two: the supervised program and the process between it
// and the supervisor, which then cannot start the supervisor.
int limited(char **command) {
    const rlimit two{2, 2};
    if (unshare(CLONE_NEWUSER) != 0) {
        // Refused in a chroot, and where user namespaces are switched off.
        return skip(std::string("no user namespace can be made here: ") + std::strerror(errno));
    }
    if (setrlimit(RLIMIT_NPROC, &two) != 0) {
        std::perror("setrlimit");
        return 1;
    }
    return exec_command(command);
}

int subreaper(char **command) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        std::perror("PR_SET_CHILD_SUBREAPER");
        return 1;
    }
    return exec_command(command);
}

// A pin, "ready" with this process's id, and once a line arrives on
// standard input another pin: both where the rule puts them.
int hold() {
    const cpu_list allowed = affinity_of(0);
    const std::string want = expected_outcome(allowed, {1000});
    const int first = pin(0, {1000});
    expect_equal(outcome(first, affinity_of(0)), want, "the first pin");
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    std::array<char, 64> line{};
    if (std::fgets(line.data(), line.size(), stdin) == nullptr) {
        return 1;
    }
    pin(0, allowed);
    const int second = pin(0, {1000});
    expect_equal(outcome(second, affinity_of(0)), want, "the second pin");
    std::printf("second pin: %s\n", outcome(second, affinity_of(0)).c_str());
    return finish("supervised hold");
}

// Started in a cpuset that lacks cpu, which it then adds: a process that
// never pinned itself follows its cpuset to the whole set.
int grow(std::size_t cpu) {
    const cpu_list started = affinity_of(0);
    const std::string file = cpuset_file();
    if (file.empty()) {
        std::fprintf(stderr, "FAIL: not in a cpuset cgroup of its own: run under in-cpuset.sh\n");
        return 1;
    }
    cpu_list grown = started;
    grown.push_back(cpu);
    std::sort(grown.begin(), grown.end());
    expect(write_file(file, plain_list(grown)), "growing the cpuset to " + text(grown) + ": " + file);
    std::printf("started on %s, grown to %s: %s\n", text(started).c_str(), text(grown).c_str(),
                text(affinity_of(0)).c_str());
    expect_equal(text(affinity_of(0)), text(grown), "the affinity after the cpuset grew");
    return finish("supervised grow");
}

// A role: its name, how many arguments it takes after it (most: any
// number where "any"), and what it runs with them.
constexpr std::size_t any = SIZE_MAX;
struct role {
    std::string_view name;
    std::size_t least;
    std::size_t most;
    int (*run)(char **arguments);
};

// A table, which clang-format 14 and 19 would lay out differently.
// clang-format off
const std::array roles {
    // [REFERENCE]: the rule table through the supervisor; REFERENCE is what
    // the kernel alone answers for calls aimed at another process (the
    // output of reference, run unsupervised).
    role{"table", 0, 1, [](char **arguments) { return table(arguments[0]); }},
        // That reference, printed.
        role{"reference", 0, 0, [](char **) { return reference(); }},
        // THREADS PINS: THREADS threads pinning themselves at once.
        role{"storm", 2, 2,
             [](char **arguments) { return storm(std::atoi(arguments[0]), std::atoi(arguments[1])); }},
        // SEED COUNT: COUNT random sizes, targets and masks.
        role{"random", 2, 2,
             [](char **arguments) {
                 return random_pins(std::strtoull(arguments[0], nullptr, 10), std::atoi(arguments[1]));
             }},
        // REQUEST WANT [--copy-stdin]: one pin of this process, which should end
        // on WANT.
        role{"expect", 2, 3,
             [](char **arguments) {
                 return expect_pin(
                     arguments[0], arguments[1],
                     arguments[2] != nullptr && std::string_view(arguments[2]) == "--copy-stdin");
             }},
        // SELF: fork and exec below the program, a pinned thread's child, a
        // shell pipeline.
        role{"tree", 1, 1, [](char **arguments) { return tree(arguments[0]); }},
        // Says whether it ignores SIGCHLD.
        role{"sigchld", 0, 0,
             [](char **) {
                 struct sigaction now = {};
                 sigaction(SIGCHLD, nullptr, &now);
                 std::printf("SIGCHLD %s\n", now.sa_handler == SIG_IGN ? "ignored" : "not ignored");
                 return 0;
             }},
        // Leaves a daemon behind (its pid printed).
        role{"linger", 0, 0, [](char **) { return linger(); }},
        // A pin, then another after a line on standard input.
        role{"pin-wait", 0, 0, [](char **) { return pin_wait(); }},
        // THREADS: threads pinning until the program is killed.
        role{"pin-forever", 1, 1, [](char **arguments) { return pin_forever(std::atoi(arguments[0])); }},
        // Its own cpuset cgroup shrunk and grown (root).
        role{"follow", 0, 0, [](char **) { return follow(); }},
#if defined(__x86_64__)
        // REFERENCE: 32-bit and x32 system calls; REFERENCE is the kernel's own
        // answer to the i386 call 203, the output of compat-reference, run
        // unsupervised.
        role{"compat", 1, 1, [](char **arguments) { return compat(arguments[0]); }},
        role{"compat-reference", 0, 0, [](char **) { return compat_reference(); }},
#endif
        role{"credentials", 0, 0, [](char **) { return credentials(); }},
        role{"stand-in", 0, 0, [](char **) { return stand_in(); }},
        role{"other-namespace", 0, 0, [](char **) { return other_namespace(); }},
        role{"undumpable", 0, 0, [](char **) { return undumpable(); }},
        // COMMAND...: COMMAND as nobody.
        role{"as-nobody", 1, any, [](char **arguments) { return as_nobody(arguments); }},
        // LIMIT COMMAND...: COMMAND under RLIMIT_NOFILE LIMIT.
        role{"nofile", 2, any, [](char **arguments) { return with_file_limit(arguments[0], arguments + 1); }},
        // COUNT: pins of a CPU that does not exist.
        role{"many-pins", 1, 1, [](char **arguments) { return many_pins(std::atoi(arguments[0])); }},
        role{"deadline", 0, 0, [](char **) { return deadline(); }},
        role{"gone-before-received", 0, 0, [](char **) { return gone_before_received(); }},
        // CPUS: moved to a cpuset of CPUS.
        role{"moved", 1, 1, [](char **arguments) { return moved(arguments[0]); }},
        // COMMAND...: COMMAND under a listener of another kind.
        role{"foreign", 1, any, [](char **arguments) { return foreign(arguments); }},
        // A child that leaves an orphan, then every child waited for until
        // ECHILD; exits 7.
        role{"reaper", 0, 0, [](char **) { return reaper(); }},
        // catch|default: waits for SIGTERM (caught or not) and SIGRTMIN.
        role{"init-signals", 1, 1, [](char **arguments) { return init_signals(arguments[0]); }},
        // COMMAND...: COMMAND as the first process of a pid namespace.
        role{"own-pid-namespace", 1, any, [](char **arguments) { return own_pid_namespace(arguments); }},
        // Supervising itself refused: nothing of it left behind.
        role{"refused-cleanly", 0, 0, [](char **) { return refused_cleanly(); }},
        // catch|block|wait: counts the signals of the signal table.
        role{"signal-count", 1, 1, [](char **arguments) { return signal_count(arguments[0]); }},
        // COMMAND...: COMMAND in a user namespace of its own, limited to two
        // processes.
        role{"limited", 1, any, [](char **arguments) { return limited(arguments); }},
        // COMMAND...: COMMAND run as a child subreaper.
        role{"subreaper", 1, any, [](char **arguments) { return subreaper(arguments); }},
        // [WORD...]: a pin, then another after a line on standard input; the
        // words, unread, mark its command line.
        role{"hold", 0, any, [](char **) { return hold(); }},
        // CPU: its own cpuset cgroup grown by CPU (root): its affinity follows.
        role{"grow", 1, 1, [](char **arguments) { return grow(std::strtoul(arguments[0], nullptr, 10)); }},
        // HOW COMMAND...: COMMAND where seccomp fails as HOW says, or where
        // process_vm_readv (and PROCMAP_QUERY) fail.
        role{"refuse", 2, any, [](char **arguments) { return refuse(arguments[0], arguments + 1); }},
};
// clang-format on

}  // namespace

int main(int argc, char **argv) {
    const std::string_view name = argc > 1 ? argv[1] : "";
    const auto count = static_cast<std::size_t>(argc > 1 ? argc - 2 : 0);
    for (const role &r : roles) {
        if (r.name == name && count >= r.least && count <= r.most) {
            return r.run(argv + 2);
        }
    }
    std::fprintf(stderr, "supervised_program: unknown role '%.*s' (or not with %zu arguments)\n",
                 static_cast<int>(name.size()), name.data(), count);
    return 2;
}
