// What the agent's event thread watches: its listening sockets, the
// connections it is reading a message from, and the containers it serves
// (whose hang-up alone it watches: each container's own thread receives
// its calls). epoll's data names one of these by its serial.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/process_state.h"
#include "core/served_tree.h"

namespace supervisor::runtime_agent {

struct server_thread;

enum class kind : unsigned char { server, connection, container };

// What a listening socket speaks, and so how a connection accepted on it
// is read (agent::read_connection): the OCI runtimes' container process
// state, a message that hands over a container's listener. Every socket is
// accepted on alike (the peer's user checked, the connections bounded, each
// given a deadline); a second protocol is a value here, its socket opened
// with agent::open_socket, and its case in agent::read_connection.
enum class protocol : unsigned char { oci_state };

struct source {
    kind what = kind::connection;
    int fd = -1;
    // A socket's protocol, and a connection's: its socket's.
    protocol speaks = protocol::oci_state;
    // A connection's state so far, the descriptors it sent, and when it is
    // given up.
    std::string text;
    state_scanner scanner;
    std::vector<int> descriptors;
    std::uint64_t deadline = 0;
    // A container's id (checked), the runtime's pid for it, and the name of
    // its listener in the file descriptor store.
    std::string id;
    long long pid = 0;
    std::string store_name;
    // The number that tells its listener apart from every other the agent
    // holds, across restarts too (in the store's name).
    std::uint64_t token = 0;
    std::unique_ptr<served_tree> tree;
    // Its listener as the core's source of notifications.
    std::unique_ptr<listener_source> notifications;
    // Its number in epoll's events: never used for another source, so that
    // an event for a source another thread has dropped meanwhile names
    // nothing.
    std::uint64_t serial = 0;
    // The events it is watched for.
    std::uint32_t events = 0;
    // A container's thread, and whether its listener has hung up (the
    // thread is then woken from its wait, and ends).
    server_thread *server = nullptr;
    bool ended = false;
    // A server left alone until then (milliseconds of the monotonic
    // clock) for want of descriptors, 0 while it is watched.
    std::uint64_t resume = 0;
};

}  // namespace supervisor::runtime_agent
