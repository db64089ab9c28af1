#pragma once
// Velmora's own lockdown client (port 62078 over usbmux): u32 big-endian framed
// property lists, in TLS while a session runs. It pairs as other hosts do, keeps
// the pair record with the device service, and starts the phone's services.
//
// Failures: lockdown/trust_pending, lockdown/locked, lockdown/trust_denied for the
// pairing answers, usbmux/link_lost when the connection is lost, lockdown/protocol
// for the rest.
//
// Threading: one thread at a time (OwnLockdown serialises its calls).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "velmora/device/device_connection.h"
#include "velmora/device/device_plist.h"
#include "velmora/device/device_services.h"

namespace velmora::device::detail {

// What the host keeps of a pairing.
struct PairRecord {
    std::string host_id;
    std::string system_buid;
    std::optional<std::string> escrow_bag;
    TlsIdentity tls;
};

// The record in the bytes the device service keeps; nullopt when they hold no
// usable one (no HostID, or no certificates for TLS).
std::optional<PairRecord> read_pair_record(const std::string& bytes);

// A service the phone started for us.
struct StartedService {
    std::uint16_t port = 0;
    bool tls = false;
};

class LockdownClient {
public:
    // Connects to lockdown on the phone and checks that it is lockdown.
    LockdownClient(std::uint32_t device_id, std::string udid);
    ~LockdownClient();
    LockdownClient(const LockdownClient&) = delete;
    LockdownClient& operator=(const LockdownClient&) = delete;

    // A value (`key` empty: the whole domain); the "Value" node, never null.
    PlistPtr get_value(const std::string& domain, const std::string& key);

    // Starts a session with `record` and switches to TLS when the phone asks.
    // False when the phone does not (or no longer) trust this host, so pairing
    // would help; any other refusal throws.
    bool start_session(const PairRecord& record);

    // Pairs this host with the phone and saves the record with the device service;
    // asks again while the Trust prompt is pending and `wait` lasts. Throws the
    // pairing answers as their failures.
    PairRecord pair(std::chrono::milliseconds wait);

    // Starts `service` (in a session), with the escrow bag when given.
    StartedService start_service(const std::string& service, const std::optional<std::string>& escrow_bag);

    // A connection to a service started above, in TLS when it asked for it.
    DeviceConnection connect_service(const StartedService& service, const std::string& name);

    const std::string& udid() const { return udid_; }
    std::uint32_t device_id() const { return device_id_; }

private:
    PlistPtr call(plist_t request, const std::string& action);
    PlistPtr new_request(const char* name);

    std::uint32_t device_id_;
    std::string udid_;
    DeviceConnection link_;
    std::optional<PairRecord> session_record_;
    std::string session_id_;
};

// Writes `message` to a service connection in lockdown's framing (binary or XML).
void send_framed_plist(DeviceConnection& link, plist_t message, bool binary);
// Reads one framed plist, waiting at most `silence` for each part. A lost or silent
// link throws LinkError; a length over `max_size` (refused before anything is
// allocated) or bytes that are no plist a protocol Failure of `source`.
PlistPtr receive_framed_plist(DeviceConnection& link, std::chrono::milliseconds silence, std::uint32_t max_size,
                              FailureSource source);

}  // namespace velmora::device::detail
