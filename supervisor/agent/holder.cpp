// The holder (holder.h): a socket and a journal made once, a serving
// process forked over and over, and the one channel between them, on which
// the serving process alone says which listeners to keep.
#include "agent/holder.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agent/clock.h"
#include "agent/descriptors.h"
#include "agent/journal.h"
#include "agent/log.h"
#include "agent/socket_path.h"

namespace supervisor::runtime_agent {

// Forks the serving process, which runs the agent on what is held.
bool holder::start() {
    std::array<int, 2> pair{};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0) {
        log_error(errno, "cannot make the serving process's channel");
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        log_error(errno, "cannot start the serving process");
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    if (child == 0) {
        close(pair[0]);
        sigset_t none;
        static_cast<void>(sigemptyset(&none));
        static_cast<void>(sigprocmask(SIG_SETMASK, &none, nullptr));  // an empty set: cannot fail
        // It ends with the holder; a holder already gone is seen below.
        static_cast<void>(prctl(PR_SET_PDEATHSIG, SIGKILL));
        if (getppid() == 1) {
            _exit(1);
        }
        handed_.channel = pair[1];
        static agent serving(options_);  // its threads use it until the process ends
        _exit(serving.run(&handed_));
    }
    close(pair[1]);
    if (channel_ >= 0) {
        close(channel_);
    }
    channel_ = pair[0];
    serving_ = child;
    started_ = now_milliseconds();
    log_line("serving process " + std::to_string(child) + " started, with " +
             std::to_string(handed_.listeners.size()) + " listeners held");
    return true;
}

// "keep NAME" with a listener, "forget NAME": the serving process's own
// messages, the only ones the holder reads.
void holder::take_messages() {
    for (;;) {
        std::array<char, 512> text{};
        std::vector<int> descriptors;
        const ssize_t got =
            receive_message(channel_, text.data(), text.size(), MSG_DONTWAIT, 4, descriptors).bytes;
        if (got <= 0) {
            return;
        }
        const std::string_view line(text.data(), static_cast<std::size_t>(got));
        if (line.rfind("keep ", 0) == 0 && descriptors.size() == 1) {
            handed_.listeners.emplace_back(std::string(line.substr(5)), descriptors[0]);
            descriptors.clear();
        } else if (line.rfind("forget ", 0) == 0) {
            const std::string name(line.substr(7));
            for (auto entry = handed_.listeners.begin(); entry != handed_.listeners.end();) {
                if (entry->first == name) {
                    close(entry->second);
                    entry = handed_.listeners.erase(entry);
                } else {
                    ++entry;
                }
            }
        }
        for (const int fd : descriptors) {
            close(fd);
        }
    }
}

// The serving process has ended: started again, at once unless it ended
// soon after it started (then after a pause, doubled each time up to 1 s).
void holder::serving_ended() {
    int status = 0;
    if (waitpid(serving_, &status, WNOHANG) != serving_) {
        return;
    }
    take_messages();
    log_line("serving process " + std::to_string(serving_) + " ended (" +
             (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                  : "exit " + std::to_string(WEXITSTATUS(status))) +
             "): starting another");
    serving_ = -1;
    if (now_milliseconds() - started_ < 1000) {
        backoff_ = backoff_ == 0 ? 10 : std::min<std::uint64_t>(backoff_ * 2, 1000);
        timespec pause{static_cast<time_t>(backoff_ / 1000), static_cast<long>((backoff_ % 1000) * 1000000)};
        // Its signals are blocked (read from the signalfd): it sleeps it all.
        static_cast<void>(nanosleep(&pause, nullptr));
    } else {
        backoff_ = 0;
    }
}

int holder::run() {
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    raise_open_file_limit();
    handed_.server = listen_socket(options_.socket);
    if (handed_.server < 0) {
        return 1;
    }
    log_line("listening on " + options_.socket);
    // LXC's monitors connect with SOCK_SEQPACKET: a socket of their own,
    // whose connections wait in its backlog while a serving process starts.
    if (!options_.lxc_socket.empty()) {
        handed_.lxc_server = listen_socket(options_.lxc_socket, SOCK_SEQPACKET);
        if (handed_.lxc_server < 0) {
            return 1;
        }
        log_line("listening for LXC on " + options_.lxc_socket);
    }
    handed_.journal = make_journal();
    if (handed_.journal < 0) {
        return log_error(errno, "cannot make the journal");
    }
    sigset_t handled_signals;
    static_cast<void>(sigemptyset(&handled_signals));
    for (const int number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
        static_cast<void>(sigaddset(&handled_signals, number));  // valid signals: cannot fail
    }
    static_cast<void>(sigprocmask(SIG_BLOCK, &handled_signals, nullptr));  // a valid set: cannot fail
    const int signals = signalfd(-1, &handled_signals, SFD_CLOEXEC);
    if (signals < 0) {
        return log_error(errno, "cannot make a signalfd");
    }
    for (;;) {
        if (serving_ < 0 && !start()) {
            timespec pause{1, 0};
            static_cast<void>(nanosleep(&pause, nullptr));  // then it tries again
            continue;
        }
        std::array<pollfd, 2> watched{{{channel_, POLLIN, 0}, {signals, POLLIN, 0}}};
        if (poll(watched.data(), watched.size(), -1) < 0) {
            continue;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            take_messages();
        }
        if ((watched[1].revents & POLLIN) == 0) {
            continue;
        }
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            continue;
        }
        if (info.ssi_signo == SIGCHLD) {
            serving_ended();
            continue;
        }
        // Asked to stop: the serving process with it; the kernel answers
        // the containers' calls with ENOSYS once the listeners close. The
        // serving process is the holder's own child, not yet waited for:
        // neither call can fail.
        static_cast<void>(kill(serving_, SIGTERM));
        static_cast<void>(waitpid(serving_, nullptr, 0));
        return 0;
    }
}

}  // namespace supervisor::runtime_agent
