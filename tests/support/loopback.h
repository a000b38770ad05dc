// Client side of the node tests: connections to 127.0.0.1 and what a test
// can learn about a descriptor or a listening socket from outside the node.
#pragma once

#include <chrono>
#include <cstdint>

// Connects a new TCP socket to 127.0.0.1:port and returns it, or -1.
// The call returns once the kernel has completed the handshake, whether or
// not the node has accepted the connection yet.
int connect_loopback(std::uint16_t port);

// As connect_loopback, but on a socket the caller already made.
bool connect_loopback_socket(int sck, std::uint16_t port);

// A listening socket of the caller's on 0.0.0.0:port (reuse_address sets
// SO_REUSEADDR first), or -1 when the port can't be had.
int listen_on(std::uint16_t port, bool reuse_address);

// How many connections wait in listener's accept queue, or -1 on failure.
int pending_connections(int listener);

// The backlog listener was given by listen, or -1 on failure or where the
// kernel's TCP_INFO does not reach this process (under qemu-user).
int listen_backlog(int listener);

// Wait until listener's accept queue holds at least, or at most, count
// connections. Return false if that did not happen within limit.
bool wait_pending_at_least(int listener, int count,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));
bool wait_pending_at_most(int listener, int count,
                          std::chrono::milliseconds limit = std::chrono::seconds(5));

// True if the other end has closed or shut down the connection: a read
// returns end of stream (or a reset) within limit. Consumes nothing else.
bool saw_close(int sck, std::chrono::milliseconds limit = std::chrono::milliseconds(0));

// True if fd names an open descriptor of this process.
bool is_open(int fd);

// The local port of a socket, in host byte order; 0 on failure.
std::uint16_t local_port(int sck);

// True if sck is a socket that listens.
bool is_listening(int sck);

// How many descriptors this process has open.
int open_descriptor_count();
