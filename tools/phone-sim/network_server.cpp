/*
 * Gives the phones set up as "Network" a loopback address each and serves the service table there
 * over plain TCP. All addresses are bound first; then a thread per listening socket accepts
 * connections and hands them to detached threads that run the service. Unplugging shuts the
 * listening sockets down without closing them, so the accept loops wait on the phone's condition
 * variable and resume on the same sockets after plugging. The threads keep references to the
 * simulator and its phones, which must outlive them. Addresses stay in host byte order except at
 * the socket calls.
 */
#include "tools/phone-sim/network_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/phone-sim/services.h"
#include "tools/phone-sim/wire.h"

namespace velmora::phonesim {
namespace {

// Counts random picks for one phone; addresses from the environment variable do not use up tries.
constexpr int kRandomTries = 64;

std::string dotted(std::uint32_t address) {
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Keeps the order of the list and skips empty items, so a trailing comma does no harm. An unset
// variable gives an empty list; a bad item throws and stops the start.
std::vector<std::uint32_t> first_addresses() {
    std::vector<std::uint32_t> out;
    const char* value = std::getenv(kFirstAddressesVariable);
    if (!value) return out;
    std::stringstream list(value);
    std::string item;
    while (std::getline(list, item, ',')) {
        if (item.empty()) continue;
        in_addr a{};
        if (inet_pton(AF_INET, item.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
            throw std::runtime_error(std::string(kFirstAddressesVariable) + ": \"" + item +
                                     "\" is not a 127.x.y.z address");
        out.push_back(ntohl(a.s_addr));
    }
    return out;
}

// 127.A.B.C, clear of 127.0.x.x (127.0.0.1, and Debian's 127.0.1.1 for the host
// name) and of the .0 and .255 host parts.
std::uint32_t random_address(std::mt19937& rng) {
    std::uniform_int_distribution<std::uint32_t> a(1, 254), b(0, 255), c(1, 254);
    return (127u << 24) | (a(rng) << 16) | (b(rng) << 8) | c(rng);
}

// Binds and listens on address:port; -1 with errno set when the port is taken.
int listen_on(std::uint32_t address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets plug listen again while connections broken by unplug sit in TIME_WAIT.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address);
    // Listening at once: a second socket with SO_REUSEADDR may bind a port that
    // is bound but not listening, so two phones could otherwise share an address.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 128) < 0) {
        // close may change errno, and listen_all reads it for its message.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// All of the table's ports on one address, in table order; empty (nothing left
// open) when any of them is taken, with the reason in `why`.
std::vector<int> listen_all(std::uint32_t address, std::string& why) {
    std::vector<int> fds;
    for (const auto& service : all_services()) {
        int fd = listen_on(address, service.port);
        if (fd < 0) {
            // Built before the sockets are closed, since those calls may change errno.
            why = dotted(address) + ":" + std::to_string(service.port) + ": " + std::strerror(errno);
            for (int open : fds) ::close(open);
            return {};
        }
        fds.push_back(fd);
    }
    return fds;
}

// The inner block makes the guards unregister the descriptor before it is closed. Closed first,
// its number could be reused by a new connection while still listed for this phone, and unplug
// would then shut down the wrong one.
void serve_connection(Simulator& sim, Phone& phone, const ServiceEntry& service, int fd) {
    {
        PhoneConnection guard(phone, fd);
        std::optional<AfcSlot> slot;
        // A slot is taken for the AFC service alone. A detached phone or a full AFC limit skips
        // the service, and the host just sees the connection close.
        if (guard.ok() && (service.serve != serve_afc || slot.emplace(phone).ok())) {
            try {
                service.serve(sim, phone, fd);
            } catch (const ConnectionClosed&) {
            } catch (const std::exception& e) {
                std::cerr << "velmora-phone-sim: connection failed: " << e.what() << std::endl;
            }
        }
    }
    ::close(fd);
}

void accept_loop(Simulator& sim, Phone& phone, const ServiceEntry& service, int listen_fd) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINVAL) {
                // Shut down by unplug: wait for plug, which listens again.
                std::unique_lock lock(phone.mutex);
                // The phone may have been plugged in again between the failed accept and this
                // lock, so the state is read afresh; in that case the pause only delays the next
                // accept.
                if (phone.attached) {
                    // Listening again failed (logged by plug); do not spin.
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                } else {
                    // plug sets attached and calls listen under this same mutex, so accept is not
                    // retried before listen has been attempted.
                    phone.plugged.wait(lock, [&] { return phone.attached; });
                }
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors: the waiting connection stays queued and accept would fail again
            // at once, so pause until others close.
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            std::cerr << "velmora-phone-sim: accept: " << std::strerror(errno) << std::endl;
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The descriptor is copied into the thread because the local variable ends with this pass
        // of the loop.
        std::thread([&sim, &phone, &service, fd] { serve_connection(sim, phone, service, fd); }).detach();
    }
}

}  // namespace

// Binding finishes for all phones before the first thread starts, so a failure throws with no
// accept loop running and network_address is set before anything serves it.
void serve_network_phones(Simulator& sim) {
    std::vector<std::uint32_t> preferred = first_addresses();
    std::mt19937 rng{std::random_device{}()};
    // Shared by all phones, so a listed address is tried once, whether it was free or not. With
    // two addresses listed and both free, the first two Network phones get them in order.
    std::size_t next_preferred = 0;
    for (auto& phone : sim.phones()) {
        if (phone->setup.connection != "Network") continue;
        std::string why;
        std::vector<int> fds;
        for (int tries = 0; fds.empty() && tries < kRandomTries; ) {
            std::uint32_t address;
            if (next_preferred < preferred.size()) {
                address = preferred[next_preferred++];
            } else {
                address = random_address(rng);
                ++tries;
            }
            fds = listen_all(address, why);
            if (fds.empty()) {
                std::cerr << "velmora-phone-sim: " << phone->setup.udid << ": " << why << "; trying another address"
                          << std::endl;
                continue;
            }
            phone->network_address = address;
        }
        if (fds.empty())
            throw std::runtime_error("no loopback address for network phone " + phone->setup.udid + " (last: " + why +
                                     ")");
        // unplug and plug work on these sockets through this list.
        phone->direct_listeners = std::move(fds);
        std::cerr << "velmora-phone-sim: " << phone->setup.udid << " is reached directly at "
                  << dotted(phone->network_address) << std::endl;
    }
    for (auto& phone : sim.phones()) {
        const auto services = all_services();
        // The sockets were opened in table order, so index i names both a socket and its service.
        // Phones not on the network have no sockets here and are passed over.
        for (std::size_t i = 0; i < phone->direct_listeners.size(); ++i) {
            int fd = phone->direct_listeners[i];
            Phone& p = *phone;
            const ServiceEntry& service = services[i];
            std::thread([&sim, &p, &service, fd] { accept_loop(sim, p, service, fd); }).detach();
        }
    }
}

}  // namespace velmora::phonesim
