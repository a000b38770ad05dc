// The node: slot allocation in the connection tables with eviction of the
// oldest connection, start-up of the two listeners and the TLS context, and
// the accept loop that fills the channels' tables.
#include "BEFE_node.h"
#include "shortage_marks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

std::int32_t listen_comm_sck = -1;
std::int32_t listen_data_sck = -1;
SSL_CTX* ctx = nullptr;
BEFE_conn new_commcs[BEFE_CONN_SLOTS];
BEFE_conn new_datacs[BEFE_CONN_SLOTS];
std::int32_t newconn_comm_pos = 0;
std::int32_t newconn_data_pos = 0;
bool shortage_comm_evicted = false;
bool shortage_data_evicted = false;

BEFE_conn& add_newconn(BEFE_conn (&table)[BEFE_CONN_SLOTS], std::int32_t& cursor)
{
    if (cursor >= 0 && cursor < BEFE_CONN_SLOTS && table[cursor].sck == 0)
        return table[cursor++];

    cursor = 0;
    std::time_t oldest = table[0].since;
    std::int32_t victim = 0;
    // The bound is tested first: a table has no slot past its last.
    while (cursor < BEFE_CONN_SLOTS && table[cursor].sck != 0) {
        // Strictly older only, so that the lowest index wins a tie.
        if (table[cursor].since < oldest) {
            oldest = table[cursor].since;
            victim = cursor;
        }
        ++cursor;
    }

    if (cursor == BEFE_CONN_SLOTS) {
        cursor = victim;
        // shutdown ends the connection for the peer even if the descriptor
        // has been duplicated elsewhere, which close alone would not. Either
        // call may fail on a descriptor that is no longer valid; the slot is
        // handed out all the same.
        shutdown(table[victim].sck, SHUT_RDWR);
        close(table[victim].sck);
    }
    return table[cursor++];
}

namespace {

// Only descriptors below FD_SETSIZE fit a select set; FD_SET on a larger one
// writes past the set.
bool fits_wait_set(std::int32_t sck)
{
    return sck >= 0 && sck < FD_SETSIZE;
}

// Sets address reuse on sck, binds it to addr and listens on it. Returns sck,
// or -1 after closing it when any step fails: Linux would bind an unbound
// socket to a random port on listen, and a descriptor past the select set
// could never be waited on.
std::int32_t start_listening(std::int32_t sck, const sockaddr_in& addr)
{
    if (sck < 0)
        return -1;
    // Connections the node closed hold the port in TIME_WAIT for a minute;
    // without this a restarted node could not bind it. Linux still refuses
    // a second listener on a port that a running node holds.
    const int reuse = 1;
    if (!fits_wait_set(sck) ||
        setsockopt(sck, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        bind(sck, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(sck, BEFE_LISTEN_BACKLOG) != 0) {
        close(sck);
        return -1;
    }
    return sck;
}

// The soft descriptor limit: accept and dup hand out only numbers below it,
// and it may be lowered while the node runs.
rlim_t soft_descriptor_limit()
{
    rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    // Fails only for a bad resource or address, leaving limit as it is.
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// True if the process could be handed sck again once it is closed.
bool under_limit(std::int32_t sck, rlim_t soft_limit)
{
    return sck > 0 && static_cast<rlim_t>(sck) < soft_limit;
}

// Shuts down and closes the connection of table stored longest ago (the
// lowest index among equals) among those whose descriptor is under
// soft_limit, and frees its slot. Returns false, doing nothing, when the
// table holds none: closing a descriptor at or above the limit frees nothing
// that an accept could use.
bool evict_oldest_usable(BEFE_conn (&table)[BEFE_CONN_SLOTS], rlim_t soft_limit)
{
    std::int32_t victim = -1;
    for (std::int32_t k = 0; k < BEFE_CONN_SLOTS; ++k) {
        if (under_limit(table[k].sck, soft_limit) &&
            (victim < 0 || table[k].since < table[victim].since))
            victim = k;
    }
    if (victim < 0)
        return false;
    shutdown(table[victim].sck, SHUT_RDWR);
    close(table[victim].sck);
    table[victim].sck = 0;
    return true;
}

enum class Accepted : std::uint8_t {
    accepted,           // accept returned a connection
    gone,               // no peer left to take: taken by another holder, or aborted
    out_of_descriptors, // EMFILE or ENFILE: the peer is still queued
    refused,            // any other failure (EACCES, EPROTO, ...): the listener stays ready
};

// A connection that accept returned, not yet in any slot.
struct Peer {
    std::int32_t sck;
    sockaddr_in addr;
};

// Moves a connection accepted as descriptor 0 to the lowest free descriptor
// above 0, which can be stored, and closes 0 again, so that standard input
// stays closed. Returns the new descriptor, or -1 with errno set (EMFILE when
// none above 0 is free), the connection then closed.
std::int32_t move_off_zero()
{
    const std::int32_t moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
    const int error = errno;
    close(0);
    errno = error;
    return moved;
}

// Accepts one pending connection of listener into peer. addr_len is shared
// by the pass's accepts.
Accepted accept_peer(std::int32_t listener, Peer& peer, socklen_t& addr_len)
{
    std::int32_t sck = -1;
    // A signal leaves the peer queued; it is no reason to skip it.
    do {
        sck = accept4(listener, reinterpret_cast<sockaddr*>(&peer.addr), &addr_len, SOCK_CLOEXEC);
    } while (sck < 0 && errno == EINTR);
    if (sck == 0)
        sck = move_off_zero();
    peer.sck = sck;
    if (sck > 0)
        return Accepted::accepted;
    // EWOULDBLOCK is EAGAIN on Linux. Linux's accept fails with ECONNABORTED
    // alone once it has taken the peer off the queue; any other error leaves
    // the peer queued.
    if (errno == EAGAIN || errno == ECONNABORTED)
        return Accepted::gone;
    if (errno == EMFILE || errno == ENFILE)
        return Accepted::out_of_descriptors;
    return Accepted::refused;
}

// One channel as a pass serves it; other is the other channel's table.
struct Channel {
    std::int32_t listener;
    BEFE_conn (&table)[BEFE_CONN_SLOTS];
    std::int32_t& cursor;
    bool& shortage_evicted;
    BEFE_conn (&other)[BEFE_CONN_SLOTS];
};

// Accepts one pending connection of the channel into a slot of its table.
// Returns true when the peer is left queued, so that the listener stays
// ready.
bool serve_channel(const Channel& channel, socklen_t& addr_len)
{
    // The slot comes after the accept: taken before, a full table would
    // lose its oldest connection to a peer that another holder of the
    // listener took first, or that aborted.
    Peer peer{};
    Accepted got = accept_peer(channel.listener, peer, addr_len);
    if (got == Accepted::out_of_descriptors && !channel.shortage_evicted) {
        const rlim_t soft_limit = soft_descriptor_limit();
        if (evict_oldest_usable(channel.table, soft_limit) ||
            evict_oldest_usable(channel.other, soft_limit)) {
            // The descriptor freed goes to the waiting peer at once: left
            // for later, the other channel's accept or another process could
            // take it. A channel with nothing of its own to give takes room
            // from the other, or it would wait for good while the other
            // holds every descriptor.
            channel.shortage_evicted = true;
            got = accept_peer(channel.listener, peer, addr_len);
        }
    }
    if (got != Accepted::accepted)
        return got == Accepted::out_of_descriptors || got == Accepted::refused;

    BEFE_conn& slot = add_newconn(channel.table, channel.cursor);
    slot.sck = peer.sck;
    slot.addr = peer.addr;
    slot.since = std::time(nullptr);
    slot.aux = 0;
    // A descriptor came back: the shortage is over, and the next one may
    // cost a connection again.
    channel.shortage_evicted = false;
    return false;
}

// Waits what is left of the pass's 1 ms, signals or not. Linux leaves in
// limit what select did not wait, also when it failed or a signal cut the
// wait short.
void wait_out(timeval& limit)
{
    while (select(0, nullptr, nullptr, nullptr, &limit) < 0 && errno == EINTR) {
    }
}

} // namespace

std::int32_t BEFE_node_init()
{
    // One call loads the error texts and registers the ciphers and digests.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    // Non-blocking: a peer that another holder of a listener (a child the
    // process forked) takes between the wait and the accept would otherwise
    // block the whole loop. Close-on-exec: a program the process starts must
    // not hold the node's ports.
    const int type = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
    listen_comm_sck = socket(AF_INET, type, IPPROTO_TCP);
    listen_data_sck = socket(AF_INET, type, IPPROTO_TCP);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(BEFE_COMM_PORT);
    listen_comm_sck = start_listening(listen_comm_sck, addr);
    addr.sin_port = htons(BEFE_DATA_PORT);
    listen_data_sck = start_listening(listen_data_sck, addr);

    // A general TLS method pinned to TLS 1.0 at both ends. A context whose
    // bounds could not be set would speak newer versions too, so it is
    // dropped rather than kept.
    // OpenSSL 3 at its default security level refuses to complete a TLS 1.0
    // handshake. The level is left as the system's OpenSSL configures it all
    // the same, on purpose: lowering it here would let weak keys and digests
    // through behind the administrator's back, and the context serves no
    // connection yet.
    ctx = SSL_CTX_new(TLS_method());
    if (ctx != nullptr && (SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1 ||
                           SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION) != 1)) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    return 0;
}

void BEFE_accept()
{
    fd_set readable;
    FD_ZERO(&readable);
    int count = 0;
    for (const std::int32_t listener : {listen_comm_sck, listen_data_sck}) {
        if (fits_wait_set(listener)) {
            FD_SET(listener, &readable);
            if (listener >= count)
                count = listener + 1;
        }
    }
    // With no listener at all the wait still lasts its 1 ms, so the loop
    // does not spin.
    timeval limit{0, 1000};
    const int ready = select(count, &readable, nullptr, nullptr, &limit);
    // A wait that fails (a listener closed behind the loop's back) fails
    // again at once on every pass: without the rest of the 1 ms the loop
    // would spin. A timeout and an interrupting signal end the pass.
    if (ready < 0 && errno != EINTR)
        wait_out(limit);
    if (ready < 1)
        return;

    socklen_t addr_len = sizeof(sockaddr_in);
    bool peer_waiting = false;
    if (fits_wait_set(listen_comm_sck) && FD_ISSET(listen_comm_sck, &readable)) {
        peer_waiting = serve_channel(
            {listen_comm_sck, new_commcs, newconn_comm_pos, shortage_comm_evicted, new_datacs},
            addr_len);
    }
    if (fits_wait_set(listen_data_sck) && FD_ISSET(listen_data_sck, &readable)) {
        peer_waiting = serve_channel({listen_data_sck, new_datacs, newconn_data_pos,
                                      shortage_data_evicted, new_commcs},
                                     addr_len) ||
                       peer_waiting;
    }
    // A listener whose peer is still queued stays ready: without this wait
    // the loop would spin for as long as the failure lasts.
    if (peer_waiting)
        wait_out(limit);
}

void BEFE_process_comm()
{
}

void BEFE_process_data()
{
}

void BEFE_node_loop()
{
    for (;;) {
        BEFE_accept();
        BEFE_process_comm();
        BEFE_process_data();
    }
}
