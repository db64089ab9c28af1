#pragma once
// Socket and property-list helpers shared by the simulated phone's services.
// Every function here is safe from any thread; a socket is used by one thread
// at a time except for shutdown(), which another thread may call to break it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <plist/plist.h>

namespace velmora::phonesim {

// The peer went away or the connection was broken; the serving thread ends quietly.
struct ConnectionClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sends all of `data` (as one write where the kernel allows), or throws ConnectionClosed.
void send_all(int fd, const void* data, std::size_t size, bool more = false);
void send_two(int fd, const void* head, std::size_t head_size, const void* body, std::size_t body_size);
// Fills `data` completely; throws ConnectionClosed on end of stream or error.
void recv_exact(int fd, void* data, std::size_t size);
// Waits `ms` milliseconds, but returns false at once when the peer closes the
// connection or it is broken (e.g. by an unplug); true after the full wait.
// Leaves any bytes the peer sent unread.
bool wait_while_connected(int fd, double ms);

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

Plist new_dict();
// Parses XML or binary; null when the bytes are not a property list.
Plist parse_plist(const char* data, std::size_t size);
std::string to_xml(plist_t node);
std::string to_binary(plist_t node);

// Lockdown-style framing (lockdown, notification proxy, backup service): a u32
// big-endian length, then a property list. receive_framed accepts XML or binary
// and throws ConnectionClosed for a bad length or bytes that are no plist.
Plist receive_framed(int fd);
void send_framed(int fd, plist_t node, bool binary = false);
// The same over another byte stream (lockdown's TLS): `read_exact` fills its
// buffer completely or throws ConnectionClosed; framed() is the bytes to send.
using ReadExact = std::function<void(void* data, std::size_t size)>;
Plist receive_framed(const ReadExact& read_exact);
std::string framed(plist_t node, bool binary = false);

// Typed reads from a dictionary; absent when missing or of another type.
std::optional<std::string> dict_string(plist_t dict, const char* key);
std::optional<std::uint64_t> dict_uint(plist_t dict, const char* key);
std::optional<std::string> dict_data(plist_t dict, const char* key);

void set_string(plist_t dict, const char* key, std::string_view value);
void set_uint(plist_t dict, const char* key, std::uint64_t value);
void set_bool(plist_t dict, const char* key, bool value);
void set_data(plist_t dict, const char* key, std::string_view value);

}  // namespace velmora::phonesim
