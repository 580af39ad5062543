// Reads the CPU counts a program can find, each by a route programs use,
// and prints one line per source, its CPUs in the kernel's notation (as
// Cpus_allowed_list shows them) or its number:
//
//   online=10-11          open("/sys/devices/system/cpu/online")
//   present=10-11         openat(a descriptor of /sys/devices/system/cpu, "present"), as lscpu does
//   possible=0-14         fopen("/sys/devices/system/cpu/possible"), which the view leaves alone
//   online_stream=10-11   std::ifstream (libstdc++'s fopen)
//   online_dotted=10-11   open("/sys/devices/system/cpu/./online"), another spelling
//   online_syscall=10-11  the openat system call made directly, as static and Go programs do
//   cpuinfo=10-11         the "processor : N" lines of /proc/cpuinfo (fopen)
//   stat=10-11            the cpuN lines of /proc/stat (openat)
//   sysconf_onln=2        sysconf(_SC_NPROCESSORS_ONLN), and so on
//   sysconf_conf=2
//   get_nprocs=2
//   get_nprocs_conf=2
//   hardware_concurrency=2
//   pinned_online=10-11   online read by a thread that pinned itself to the
//                         last CPU of the process's affinity: it still sees
//                         the process's CPUs
//   pinned_onln=2         sysconf(_SC_NPROCESSORS_ONLN) in that thread
//
//   view_reader [--dump DIRECTORY] [--again]
//
// --dump copies /proc/cpuinfo and /proc/stat as the program saw them into
// DIRECTORY (cpuinfo, stat). --again prints its pid ("pid=N") and the lines, waits for a line on
// standard input, and prints them again: a test changes the CPUs between.

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "cpulist.h"

namespace {

std::string read_fd(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    (void)close(fd);
    return text;
}

std::string read_stream(FILE *stream) {
    std::string text;
    if (stream == nullptr) {
        return text;
    }
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        text.append(buffer, got);
    }
    (void)std::fclose(stream);
    return text;
}

// A list as the kernel writes it ("0-3\n"), in the same notation, or "?"
// for text that is none.
std::string normalized(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    const std::optional<cpu_set_t> set = parse_cpulist(text);
    if (!set) {
        return "?";
    }
    return cpulist_of(*set);
}

// The CPU numbers after prefix at the start of lines of text ("processor\t: 3",
// "cpu3 "), as a list.
std::string numbered_lines(const std::string &text, std::string_view prefix, bool colon) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        if (line.starts_with(prefix)) {
            line.remove_prefix(prefix.size());
            if (colon) {
                const std::size_t at = line.find(':');
                line.remove_prefix(at == std::string_view::npos ? line.size() : at + 1);
                while (!line.empty() && line.front() == ' ') {
                    line.remove_prefix(1);
                }
            }
            if (!line.empty() && line.front() >= '0' && line.front() <= '9') {
                CPU_SET(static_cast<std::size_t>(std::stoul(std::string(line))), &set);
            }
        }
        start = end + 1;
    }
    return cpulist_of(set);
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
}

void report(const char *dump) {
    std::cout << "online=" << normalized(read_fd(open("/sys/devices/system/cpu/online", O_RDONLY))) << '\n';
    const int directory = open("/sys/devices/system/cpu", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::cout << "present=" << normalized(read_fd(openat(directory, "present", O_RDONLY | O_CLOEXEC)))
              << '\n';
    (void)close(directory);
    std::cout << "possible=" << normalized(read_stream(std::fopen("/sys/devices/system/cpu/possible", "re")))
              << '\n';
    std::ifstream stream("/sys/devices/system/cpu/online");
    std::string line;
    std::getline(stream, line);
    std::cout << "online_stream=" << normalized(line) << '\n';
    std::cout << "online_dotted="
              << normalized(read_fd(open("/sys/devices/system/cpu/./online", O_RDONLY | O_CLOEXEC))) << '\n';
    const long direct = syscall(SYS_openat, AT_FDCWD, "/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC);
    std::cout << "online_syscall="
              << normalized(direct < 0 ? std::string() : read_fd(static_cast<int>(direct))) << '\n';
    const std::string cpuinfo = read_stream(std::fopen("/proc/cpuinfo", "r"));
    std::cout << "cpuinfo=" << numbered_lines(cpuinfo, "processor", true) << '\n';
    const std::string stat = read_fd(openat(AT_FDCWD, "/proc/stat", O_RDONLY));
    std::cout << "stat=" << numbered_lines(stat, "cpu", false) << '\n';
    std::cout << "sysconf_onln=" << sysconf(_SC_NPROCESSORS_ONLN) << '\n';
    std::cout << "sysconf_conf=" << sysconf(_SC_NPROCESSORS_CONF) << '\n';
    std::cout << "get_nprocs=" << get_nprocs() << '\n';
    std::cout << "get_nprocs_conf=" << get_nprocs_conf() << '\n';
    std::cout << "hardware_concurrency=" << std::thread::hardware_concurrency() << '\n';
    std::string pinned_online;
    long pinned_onln = 0;
    std::thread([&] {
        cpu_set_t own;
        if (sched_getaffinity(0, sizeof own, &own) == 0) {
            std::size_t last = CPU_SETSIZE;
            for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &own)) {
                    last = cpu;
                }
            }
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(last, &one);
            if (last < CPU_SETSIZE && sched_setaffinity(0, sizeof one, &one) == 0) {
                pinned_online =
                    normalized(read_fd(open("/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC)));
                pinned_onln = sysconf(_SC_NPROCESSORS_ONLN);
            }
        }
    }).join();
    std::cout << "pinned_online=" << pinned_online << '\n';
    std::cout << "pinned_onln=" << pinned_onln << '\n';
    std::cout.flush();
    if (dump != nullptr) {
        write_file(std::string(dump) + "/cpuinfo", cpuinfo);
        write_file(std::string(dump) + "/stat", stat);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *dump = nullptr;
    bool again = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--dump" && i + 1 < argc) {
            dump = argv[++i];
        } else if (argument == "--again") {
            again = true;
        } else {
            std::cerr << "usage: view_reader [--dump DIRECTORY] [--again]\n";
            return 2;
        }
    }
    if (again) {
        std::cout << "pid=" << getpid() << '\n';
    }
    report(dump);
    if (again) {
        std::string line;
        std::getline(std::cin, line);
        report(nullptr);
    }
    return 0;
}
