// usbmux requests: 16-byte header (length, version, type, tag; little-endian)
// and an XML plist. Each client call opens its own connection; Connect turns it
// into a raw pipe to a phone's service, Listen into an event stream.
#include "tools/phone-sim/usbmux_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tools/phone-sim/services.h"
#include "tools/phone-sim/wire.h"

namespace velmora::phonesim {
namespace {

// These numbers go to the client in the Number field of a Result message. kBadDevice also answers
// a ReadPairRecord that finds no stored record.
enum Result : std::uint32_t { kOk = 0, kBadCommand = 1, kBadDevice = 2, kConnRefused = 3 };

// The request's tag is echoed in the reply, so the client can match the two.
void send_plist(int fd, plist_t dict, std::uint32_t tag) {
    std::string packet = usbmux_packet(to_xml(dict), tag);
    send_all(fd, packet.data(), packet.size());
}

void send_result(int fd, std::uint32_t number, std::uint32_t tag) {
    Plist r = new_dict();
    set_string(r.get(), "MessageType", "Result");
    set_uint(r.get(), "Number", number);
    send_plist(fd, r.get(), tag);
}

// The phone's mutex covers only the attached check and is released before attached_message runs.
// With nothing attached the reply still carries an empty DeviceList.
void list_devices(Simulator& sim, int fd, std::uint32_t tag) {
    plist_t list = plist_new_array();
    for (auto& p : sim.phones()) {
        {
            std::lock_guard lock(p->mutex);
            if (!p->attached) continue;
        }
        std::string xml = sim.attached_message(*p);
        Plist entry = parse_plist(xml.data(), xml.size());
        // The array takes ownership of what is appended, while `entry` frees its own node at the
        // end of the iteration, so a copy goes in.
        plist_array_append_item(list, plist_copy(entry.get()));
    }
    Plist r = new_dict();
    // From here the dictionary owns `list` and frees it together with `r`.
    plist_dict_set_item(r.get(), "DeviceList", list);
    send_plist(fd, r.get(), tag);
}

// Returns after the listener hangs up or is broken.
void listen_events(Simulator& sim, int fd, std::uint32_t tag) {
    timeval timeout{2, 0};  // a listener that stops reading must not stall unplug
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The OK goes out before the socket is registered, so the client reads its result ahead of any
    // event.
    send_result(fd, kOk, tag);
    sim.add_listener(fd);
    char buf[256];
    // Bytes from the listener are thrown away; the read only serves to notice the hang-up (0) or a
    // broken socket (an error).
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    // This must come before returning, because the connection's thread then closes `fd` and the
    // kernel may give the same number to a new connection.
    sim.remove_listener(fd);
}

// Each refusal is answered with a Result, and the OK is sent only once all checks have passed,
// since from then on the socket carries the service's own bytes. On a little-endian machine a
// client that wants port 62078 (0xF27E) sends 32498 (0x7EF2), which ntohs turns back.
void connect_service(Simulator& sim, int fd, plist_t msg, std::uint32_t tag) {
    Phone* phone = sim.by_id(static_cast<std::uint32_t>(dict_uint(msg, "DeviceID").value_or(0)));
    // PortNumber arrives in network byte order, stored as an integer.
    std::uint16_t port = ntohs(static_cast<std::uint16_t>(dict_uint(msg, "PortNumber").value_or(0)));
    if (!phone) return send_result(fd, kBadDevice, tag);
    const ServiceEntry* service = service_by_port(port);
    if (!service) return send_result(fd, kConnRefused, tag);
    // Declared before `slot`, so it is destroyed after it; both last until the service returns.
    PhoneConnection guard(*phone, fd);
    if (!guard.ok()) return send_result(fd, kBadDevice, tag);
    // Filled only for serve_afc, so other services take no slot. A failed slot is reported as a
    // refused connection.
    std::optional<AfcSlot> slot;
    if (service->serve == serve_afc && !slot.emplace(*phone).ok()) return send_result(fd, kConnRefused, tag);
    send_result(fd, kOk, tag);
    service->serve(sim, *phone, fd);
}

// The connection stays open for further requests afterwards. A save needs both a known phone and
// the data, whereas a delete for an unknown phone still answers kOk.
void pair_record(Simulator& sim, int fd, const std::string& type, plist_t msg, std::uint32_t tag) {
    Phone* phone = sim.by_udid(dict_string(msg, "PairRecordID").value_or(""));
    if (type == "ReadPairRecord") {
        std::optional<std::string> record;
        if (phone) {
            // The record is copied under the lock, so that sending it to a slow client does not
            // hold the phone's mutex.
            std::lock_guard lock(phone->mutex);
            record = phone->pair_record;
        }
        if (!record) return send_result(fd, kBadDevice, tag);
        Plist r = new_dict();
        set_data(r.get(), "PairRecordData", *record);
        return send_plist(fd, r.get(), tag);
    }
    if (type == "SavePairRecord") {
        auto data = dict_data(msg, "PairRecordData");
        if (!phone || !data) return send_result(fd, kBadCommand, tag);
        std::lock_guard lock(phone->mutex);
        phone->pair_record = *data;
    } else if (phone) {
        std::lock_guard lock(phone->mutex);
        phone->pair_record.reset();
    }
    send_result(fd, kOk, tag);
}

// Serves requests one after another until the client closes, which arrives as ConnectionClosed
// from recv_exact. Listen and Connect leave the loop, as they take the socket over for good.
void serve_client(Simulator& sim, int fd) {
    try {
        for (;;) {
            std::uint32_t header[4];
            recv_exact(fd, header, sizeof header);
            std::uint32_t length = header[0], tag = header[3];
            // The length includes the 16 header bytes. Without the lower bound, a length of 10
            // would wrap to 4294967290 in the subtraction below; the upper bound of 16 MiB limits
            // the allocation.
            if (length < 16 || length > 16 * 1024 * 1024) return;
            std::string body(length - 16, '\0');
            recv_exact(fd, body.data(), body.size());
            // The body has already been read, so after a refusal the next read starts at a fresh
            // header.
            if (header[2] != 8) {
                // Only the plist protocol is spoken; never answer "bad version" (6),
                // which would send the client to the old binary protocol.
                send_result(fd, kBadCommand, tag);
                continue;
            }
            Plist msg = parse_plist(body.data(), body.size());
            std::string type = dict_string(msg.get(), "MessageType").value_or("");
            if (type == "ListDevices") {
                list_devices(sim, fd, tag);
            } else if (type == "Listen") {
                return listen_events(sim, fd, tag);
            } else if (type == "Connect") {
                return connect_service(sim, fd, msg.get(), tag);
            } else if (type == "ReadBUID") {
                Plist r = new_dict();
                set_string(r.get(), "BUID", sim.buid());
                send_plist(fd, r.get(), tag);
            } else if (type == "ReadPairRecord" || type == "SavePairRecord" || type == "DeletePairRecord") {
                pair_record(sim, fd, type, msg.get(), tag);
            } else {
                send_result(fd, kBadCommand, tag);
            }
        }
    } catch (const ConnectionClosed&) {
    } catch (const std::exception& e) {
        // An exception that escaped this thread would end the whole process, so it is logged here
        // and only this connection is lost.
        std::cerr << "velmora-phone-sim: connection failed: " << e.what() << std::endl;
    }
}

}  // namespace

int listen_loopback(std::uint16_t port, std::uint16_t& bound_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    // Allows a restart on the same port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 128) < 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
    }
    // Asks the kernel for the real port, which differs from the request when `port` is 0.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
    return fd;
}

void serve_usbmux(Simulator& sim, int listen_fd) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                // When descriptors run out the pending connection stays queued and accept would
                // fail again at once; the pause avoids a busy loop until one is freed.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            std::cerr << "velmora-phone-sim: accept: " << std::strerror(errno) << std::endl;
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // `fd` is captured by value, as each iteration has its own, but `sim` by reference, so it
        // must outlive every connection thread. The thread owns the descriptor and closes it once
        // serve_client returns.
        std::thread([&sim, fd] {
            serve_client(sim, fd);
            ::close(fd);
        }).detach();
    }
}

}  // namespace velmora::phonesim
