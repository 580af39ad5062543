// What the test scripts ask of C++: the rule (from the model in model.h,
// so that no script restates it), the CPUs to run under, and a small TCP
// client, so that the real-program tests need no client package and run
// alike on the host and in the arm64 VM.
//
//   probe --rule ALLOWED REQUEST...
//                           for each REQUEST, a thread's 128-byte request
//                           as a CPU list ("5", "2,9", "" for none), prints a
//                           line with the CPUs the rule passes on under the
//                           allowed set ALLOWED, in the kernel's notation
//                           (as Cpus_allowed_list shows it: "3", "13-14",
//                           empty for none); exits 2 for a list that is not
//                           one
//   probe --pick-two        prints the last two CPUs this process may use
//                           ("13,14"), or nothing if it may use fewer
//   probe --last-cpus N     prints the last N CPUs this process may use,
//                           fewer if it may use fewer
//   probe --free-port       prints a TCP port on 127.0.0.1 that is free now
//   probe PORT REQUEST      sends REQUEST ("\r\n" written as such) to
//                           127.0.0.1:PORT and prints the first line of the
//                           answer; exits 1 if there is none within 10 s

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "arguments.h"
#include "cpulist.h"
#include "model.h"

namespace {

int print_rule(std::string_view allowed_list, char **requests) {
    const std::optional<cpu_set_t> allowed = parse_cpulist(allowed_list);
    if (!allowed) {
        std::fprintf(stderr, "probe: the allowed set '%.*s' is not a CPU list\n",
                     static_cast<int>(allowed_list.size()), allowed_list.data());
        return 2;
    }
    std::string out;
    for (char **request = requests; *request != nullptr; ++request) {
        const std::optional<cpu_set_t> asked = parse_cpulist(*request);
        if (!asked) {
            std::fprintf(stderr, "probe: the request '%s' is not a CPU list\n", *request);
            return 2;
        }
        out += cpulist_of(model_rewrite(*allowed, *asked)) + "\n";
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

int print_last_cpus(std::string_view count) {
    cpu_set_t given;
    const std::optional<std::uint64_t> n = count_of(count);
    if (!n || sched_getaffinity(0, sizeof given, &given) != 0) {
        std::fprintf(stderr, "probe: --last-cpus needs a count, and this process's affinity\n");
        return 2;
    }
    std::printf("%s\n", last_cpus(given, *n).c_str());
    return 0;
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("probe: no free port");
        return 1;
    }
    std::printf("%u\n", ntohs(address.sin_port));
    close(fd);
    return 0;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
            out += text[++i] == 'r' ? '\r' : '\n';
        } else {
            out += text[i];
        }
    }
    return out;
}

int ask(unsigned short port, const std::string &request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        std::perror("probe: cannot send the request");
        return 1;
    }
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        if (c != '\r') {
            line += c;
        }
    }
    close(fd);
    if (line.empty()) {
        std::fprintf(stderr, "probe: no answer from port %u\n", port);
        return 1;
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc >= 3 && first == "--rule") {
        return print_rule(argv[2], argv + 3);
    }
    if (argc == 2 && first == "--pick-two") {
        const std::string two = pick_two();
        std::printf("%s%s", two.c_str(), two.empty() ? "" : "\n");
        return 0;
    }
    if (argc == 3 && first == "--last-cpus") {
        return print_last_cpus(argv[2]);
    }
    if (argc == 2 && first == "--free-port") {
        return free_port();
    }
    if (argc != 3 || first.starts_with("--")) {
        std::fprintf(stderr,
                     "usage: %s --rule ALLOWED REQUEST... | --pick-two | --last-cpus N | --free-port | PORT "
                     "REQUEST\n",
                     argv[0]);
        return 2;
    }
    return ask(static_cast<unsigned short>(std::atoi(argv[1])), unescape(argv[2]));
}
