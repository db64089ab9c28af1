/*
 * Moves exact byte counts over sockets and turns property lists into messages and back. Incoming
 * messages pass from a length prefix through a size check into parse_plist; outgoing ones are
 * serialised first, so that the prefix can be computed. Socket failures and malformed frames
 * surface as ConnectionClosed, which unwinds the serving code, while the typed dictionary readers
 * return an empty optional instead. The functions share no state, so the caller keeps ownership of
 * the descriptor and of the nodes it passes in.
 */
#include "tools/phone-sim/wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace velmora::phonesim {

void send_all(int fd, const void* data, std::size_t size, bool more) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE, which would kill
        // the process. MSG_MORE tells the kernel that further data follows, so it may hold back a
        // partial segment.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ConnectionClosed(std::string("send: ") + std::strerror(errno));
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void send_two(int fd, const void* head, std::size_t head_size, const void* body, std::size_t body_size) {
    // One writev so that a client reading the header with a single recv() finds it whole.
    iovec iov[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
    // The kernel may take only part of this. With a 4-byte head and a 100-byte body, 2 bytes sent
    // leave 2 of the head and the whole body; 10 sent leave the body from offset 6, 94 bytes.
    std::size_t total = head_size + body_size;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw ConnectionClosed(std::string("send: ") + std::strerror(errno));
    std::size_t sent = static_cast<std::size_t>(n);
    if (sent >= total) return;
    if (sent < head_size) {
        send_all(fd, static_cast<const char*>(head) + sent, head_size - sent, true);
        send_all(fd, body, body_size);
    } else {
        send_all(fd, static_cast<const char*>(body) + (sent - head_size), total - sent);
    }
}

// Loops because recv may return fewer bytes than asked for. When it throws, the buffer may already
// be partly filled.
void recv_exact(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ConnectionClosed(n == 0 ? "peer closed" : std::strerror(errno));
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

bool wait_while_connected(int fd, double ms) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once on the steady clock, so repeated polls do not lengthen the wait
    // and clock changes do not affect it.
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        // Only the hang-up is asked for: bytes waiting to be read must not end the wait.
        pollfd p{fd, POLLRDHUP, 0};
        // Polls in slices of at most a second, which keeps the value within int: a 2500 ms wait
        // takes about 1000, 1000 and 500. A zero or negative `ms` returns true without polling.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno != EINTR) return false;
        // poll reports POLLHUP, POLLERR and POLLNVAL even though only POLLRDHUP was requested.
        if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return false;
    }
}

Plist new_dict() { return Plist(plist_new_dict()); }

Plist parse_plist(const char* data, std::size_t size) {
    // The upper bound keeps the cast to uint32_t below from cutting the size. If parsing fails,
    // `node` stays null and so does the result.
    if (size < 8 || size > UINT32_MAX) return nullptr;
    plist_t node = nullptr;
    plist_from_memory(data, static_cast<uint32_t>(size), &node);
    return Plist(node);
}

// The library allocates the text, so it is copied into a string and then freed here.
std::string to_xml(plist_t node) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::string out(xml ? xml : "", length);
    std::free(xml);
    return out;
}

std::string to_binary(plist_t node) {
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    std::string out(bin ? bin : "", length);
    std::free(bin);
    return out;
}

Plist receive_framed(int fd) {
    return receive_framed([fd](void* data, std::size_t size) { recv_exact(fd, data, size); });
}

Plist receive_framed(const ReadExact& read_exact) {
    constexpr std::uint32_t kMaxMessage = 16 * 1024 * 1024;
    std::uint32_t be = 0;
    read_exact(&be, 4);
    std::uint32_t size = ntohl(be);
    // Checked before the body is allocated, since the length comes from the peer. The prefix bytes
    // 00 00 01 00, for example, mean a body of 256 bytes.
    if (size == 0 || size > kMaxMessage) throw ConnectionClosed("bad message length");
    std::string body(size, '\0');
    read_exact(body.data(), size);
    Plist msg = parse_plist(body.data(), body.size());
    if (!msg) throw ConnectionClosed("message is not a property list");
    return msg;
}

// Prefix and body go out through send_two, so they normally leave in one call.
void send_framed(int fd, plist_t node, bool binary) {
    std::string body = binary ? to_binary(node) : to_xml(node);
    std::uint32_t be = htonl(static_cast<std::uint32_t>(body.size()));
    send_two(fd, &be, 4, body.data(), body.size());
}

std::string framed(plist_t node, bool binary) {
    std::string body = binary ? to_binary(node) : to_xml(node);
    std::uint32_t be = htonl(static_cast<std::uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char*>(&be), 4) + body;
}

// A null `dict` counts as a missing key, so the result of a failed parse can be passed straight
// in. The text is copied because the node keeps ownership of it.
std::optional<std::string> dict_string(plist_t dict, const char* key) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* s = plist_get_string_ptr(node, &length);
    return std::string(s ? s : "", s ? length : 0);
}

std::optional<std::uint64_t> dict_uint(plist_t dict, const char* key) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return value;
}

std::optional<std::string> dict_data(plist_t dict, const char* key) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
    uint64_t length = 0;
    const char* d = plist_get_data_ptr(node, &length);
    // Built with the explicit length, as data may contain zero bytes.
    return std::string(d ? d : "", d ? length : 0);
}

// The copy supplies the terminating zero that a string_view need not have; text after an embedded
// zero is lost. The dictionary takes ownership of the new node.
void set_string(plist_t dict, const char* key, std::string_view value) {
    plist_dict_set_item(dict, key, plist_new_string(std::string(value).c_str()));
}
void set_uint(plist_t dict, const char* key, std::uint64_t value) {
    plist_dict_set_item(dict, key, plist_new_uint(value));
}
void set_bool(plist_t dict, const char* key, bool value) {
    plist_dict_set_item(dict, key, plist_new_bool(value ? 1 : 0));
}
void set_data(plist_t dict, const char* key, std::string_view value) {
    plist_dict_set_item(dict, key, plist_new_data(value.data(), value.size()));
}

}  // namespace velmora::phonesim
