// The agent proper: the process that serves the runtimes' connections and
// every container's listener, under a holder (holder.h) or under systemd.
// One thread serves the sockets, connections and hang-ups (event_loop.cpp,
// connections.cpp); one thread per container receives and answers its pins
// (container_threads.cpp); the main thread is the watchdog. What it keeps
// across a restart goes to the holder or to systemd's file descriptor store
// (descriptor_store.cpp), and what the last serving process had received
// and not answered is answered from the journal (recovery.cpp).
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/descriptor_store.h"
#include "agent/event_source.h"
#include "agent/journal.h"
#include "core/served_tree.h"

namespace supervisor::runtime_agent {

// What a holder hands the serving process it starts: its socket, the
// listeners it keeps, the journal, and its end of the channel on which the
// serving process tells it which listeners to keep.
struct handed_over {
    int server = -1;
    int lxc_server = -1;  // --lxc's socket, or -1
    int journal = -1;
    int channel = -1;
    std::vector<std::pair<std::string, int>> listeners;
};

// A thread of the agent's: the one that serves the socket, connections and
// hang-ups, or one per container that waits in its listener's receive and
// answers its pins. So different containers' pins are served in parallel,
// each woken on the pinning thread's CPU (the kernel's synchronous wake-up,
// which only a waiting receive gets), and nothing one container makes its
// thread wait for (many threads, a slow /proc, a page of the caller's that
// its owner holds with userfaultfd) delays another's.
class agent;
struct server_thread {
    agent *owner = nullptr;
    // When its current notification was received (milliseconds of the
    // monotonic clock), 0 while it handles none.
    std::atomic<std::uint64_t> since{0};
    // The rest is guarded by the agent's mutex.
    source *item = nullptr;
    // Whether the watchdog has said its notification is held.
    bool held = false;
    pthread_t id{};
    exchange buffers;
    // Its slot of the journal, or none.
    std::size_t slot = SIZE_MAX;
};

class agent {
public:
    explicit agent(const agent_options &options) : options_(options) {}
    // Serves until asked to stop or its event thread fails; the exit status.
    int run(const handed_over *handed = nullptr);

private:
    // event_loop.cpp
    void serve_events();
    int open_socket(const std::string &path, protocol speaks);
    void add(std::unique_ptr<source> item, std::uint32_t events);
    void drop(source &item, const std::string &why);
    void rearm(const source &item) const;
    void take_handed(const handed_over &handed);
    // connections.cpp
    void accept_connections(source &server);
    void pause(source &server, const std::string &why);
    int resume_servers();
    void read_connection(source &item);
    void read_state(source &item);
    void take_container(source &item);
    void expire_connections();
    // container_threads.cpp
    bool start_thread(source *container = nullptr);
    static void *thread_main(void *argument);
    void serve_listener(server_thread &self);
    received serve_journaled(source &item, server_thread &self, pin_report *report, bool *made);
    void watch();
    // descriptor_store.cpp
    int take_descriptors();
    void store(const source &item, bool keep) const;
    void store_journal(int fd) const;
    // recovery.cpp
    void recover_journal();
    static void *recover_main(void *argument);

    agent_options options_;
    systemd_library systemd_;
    int epoll_ = -1;
    std::unordered_map<std::uint64_t, std::unique_ptr<source>> sources_;
    std::size_t connections_ = 0;
    std::uint64_t next_serial_ = 1;
    std::mutex mutex_;
    std::vector<server_thread *> threads_;
    std::uint64_t backoff_ = 0;
    // The journal (kept by the holder or in the file descriptor store),
    // and under a holder the channel to it.
    journal_slot *journal_ = nullptr;
    std::array<bool, journal_slots> slot_taken_{};
    int channel_ = -1;
    std::uint64_t next_token_ = 1;
    // Set by the event thread when it cannot go on: the watchdog, on the
    // main thread, then ends run (no thread but the main one ends the
    // process).
    std::atomic<bool> events_failed_{false};
};

}  // namespace supervisor::runtime_agent
