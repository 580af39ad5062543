// A small TCP client for the real-program tests, so that they need no
// client package and run alike on the host and in the arm64 VM.
//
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

namespace {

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
    if (argc == 2 && std::string_view(argv[1]) == "--free-port") {
        return free_port();
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s --free-port | PORT REQUEST\n", argv[0]);
        return 2;
    }
    return ask(static_cast<unsigned short>(std::atoi(argv[1])), unescape(argv[2]));
}
