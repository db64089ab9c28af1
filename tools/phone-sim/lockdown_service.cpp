// Lockdown on port 62078: u32 big-endian length, then a property list. As on a
// real phone, StartSession answers EnableSessionSSL true and the connection then
// runs TLS (the phone the server, with the pairing's device certificate) until
// StopSession; services run without TLS (EnableServiceSSL false), which
// libimobiledevice accepts. One thread per connection.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "tools/phone-sim/services.h"
#include "tools/phone-sim/tls.h"
#include "tools/phone-sim/wire.h"

namespace velmora::phonesim {
namespace {

// How long the host has for its part of the TLS handshake after StartSession.
constexpr std::chrono::milliseconds kHandshakeLimit{10000};

// The first byte of a TLS alert record (content type 21): how the host's
// close_notify after StopSession starts. No plain message starts so (its length
// would be over 350 MB).
constexpr unsigned char kTlsAlert = 0x15;

// One lockdown connection: plain framed plists, or the same inside TLS during a session.
class Link {
public:
    Link(Phone& phone, int fd) : phone_(phone), fd_(fd) {}

    Plist receive() {
        if (tls_ && tls_ending_) end_tls();
        Plist msg = tls_ ? receive_framed([this](void* d, std::size_t n) { tls_->read_exact(d, n); })
                         : receive_framed(fd_);
        if (plist_get_node_type(msg.get()) != PLIST_DICT) throw ConnectionClosed("lockdown message is not a dictionary");
        return msg;
    }

    void send(plist_t dict) {
        std::string bytes = framed(dict);
        // One write (one TLS record): the client reads the length and the plist in turn.
        if (tls_)
            tls_->write_all(bytes.data(), bytes.size());
        else
            send_all(fd_, bytes.data(), bytes.size());
    }

    // After StartSession's answer: the phone's side of the handshake. A failed
    // handshake ends the connection, as on a phone.
    void start_tls(const HostPairing& pairing, const std::string& session_id) {
        try {
            tls_ = std::make_unique<TlsServer>(fd_, phone_.device_key.get(), pairing.device_certificate,
                                               std::vector<std::string>{pairing.host_certificate, pairing.root_certificate},
                                               kHandshakeLimit);
        } catch (const TlsError& e) {
            std::cerr << "velmora-phone-sim: " << phone_.setup.udid << ": lockdown session " << session_id
                      << ": TLS handshake failed (" << e.what() << "); connection closed" << std::endl;
            throw ConnectionClosed(e.what());
        }
        tls_ending_ = false;
        std::cerr << "velmora-phone-sim: " << phone_.setup.udid << ": lockdown session " << session_id << " runs over "
                  << tls_->version() << " (" << tls_->cipher() << "); the host presented its "
                  << (tls_->client_certificate() == 0 ? "host" : "root") << " certificate" << std::endl;
    }

    // After StopSession's answer (sent in TLS): the host sends its close_notify and
    // goes on in plain text, as libimobiledevice does; the phone sends none back.
    void stop_tls() {
        if (tls_) tls_ending_ = true;
    }

private:
    void end_tls() {
        unsigned char first = 0;
        ssize_t n;
        do {
            n = ::recv(fd_, &first, 1, MSG_PEEK);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) throw ConnectionClosed(n == 0 ? "peer closed" : std::strerror(errno));
        // A host that drops TLS without its close_notify goes straight on in plain text.
        if (first == kTlsAlert && !tls_->read_close_notify())
            throw ConnectionClosed("the host sent no close_notify after StopSession");
        tls_.reset();
        tls_ending_ = false;
    }

    Phone& phone_;
    int fd_;
    std::unique_ptr<TlsServer> tls_;
    bool tls_ending_ = false;
};

std::string build_version(const std::string& ios) {
    // Plausible only; tools print it, nothing parses it.
    int major = 17, minor = 0;
    std::sscanf(ios.c_str(), "%d.%d", &major, &minor);
    return std::to_string(major + 4) + static_cast<char>('A' + (minor % 26)) + "90";
}

// The values of one domain ("" is the root domain).
Plist domain_values(Phone& phone, const std::string& domain) {
    const DeviceSetup& d = phone.setup;
    Plist v = new_dict();
    if (domain.empty()) {
        set_string(v.get(), "ActivationState", "Activated");
        set_string(v.get(), "BuildVersion", build_version(d.ios));
        set_string(v.get(), "CPUArchitecture", "arm64e");
        set_string(v.get(), "DeviceClass", "iPhone");
        set_string(v.get(), "DeviceColor", "1");
        set_string(v.get(), "DeviceName", d.name);
        set_data(v.get(), "DevicePublicKey", phone.device_public_key);
        set_string(v.get(), "HardwareModel", "D74AP");
        set_bool(v.get(), "PasswordProtected", true);
        set_string(v.get(), "ProductName", "iPhone OS");
        set_string(v.get(), "ProductType", d.model);
        set_string(v.get(), "ProductVersion", d.ios);
        set_string(v.get(), "ProtocolVersion", "2");
        set_string(v.get(), "SerialNumber", phone.serial_number);
        set_string(v.get(), "TimeZone", "Europe/London");
        set_string(v.get(), "UniqueDeviceID", d.udid);
        set_string(v.get(), "WiFiAddress", "02:00:00:00:00:01");
    } else if (domain == "com.apple.mobile.backup") {
        set_bool(v.get(), "WillEncrypt", d.will_encrypt);
        set_bool(v.get(), "CloudBackupEnabled", false);
    } else if (domain == "com.apple.disk_usage") {
        std::uint64_t total = 128ULL << 30;
        std::uint64_t free_bytes = d.afc_free_bytes.value_or(32ULL << 30);
        set_uint(v.get(), "TotalDiskCapacity", total);
        set_uint(v.get(), "TotalDataCapacity", total - (8ULL << 30));
        set_uint(v.get(), "TotalDataAvailable", free_bytes);
        set_uint(v.get(), "AmountDataAvailable", free_bytes);
    } else if (domain == "com.apple.mobile.battery") {
        set_uint(v.get(), "BatteryCurrentCapacity", 87);
        set_bool(v.get(), "BatteryIsCharging", true);
    }
    return v;
}

void error_reply(Link& link, plist_t answer, const char* error) {
    set_string(answer, "Error", error);
    link.send(answer);
}

// What Pair / StartSession say for a phone that does not trust this host.
const char* pairing_error(const std::string& trust) {
    if (trust == "prompt") return "PairingDialogResponsePending";
    if (trust == "passcode") return "PasswordProtected";
    if (trust == "denied") return "UserDeniedPairing";
    return nullptr;
}

// The host's record in a Pair, ValidatePair or Unpair request.
struct PairRequest {
    std::optional<std::string> host_id;
    std::optional<std::string> device_certificate, host_certificate, root_certificate;
    bool present = false;
};

PairRequest pair_request(plist_t msg) {
    PairRequest r;
    plist_t record = plist_dict_get_item(msg, "PairRecord");
    if (!record || plist_get_node_type(record) != PLIST_DICT) return r;
    r.present = true;
    r.host_id = dict_string(record, "HostID");
    r.device_certificate = dict_data(record, "DeviceCertificate");
    r.host_certificate = dict_data(record, "HostCertificate");
    r.root_certificate = dict_data(record, "RootCertificate");
    return r;
}

}  // namespace

void serve_lockdown(Simulator& sim, Phone& phone, int fd) {
    (void)sim;
    Link link(phone, fd);
    std::optional<std::string> session;  // its SessionID while one runs
    for (;;) {
        Plist msg = link.receive();
        std::string request = dict_string(msg.get(), "Request").value_or("");
        Plist answer = new_dict();
        set_string(answer.get(), "Request", request);

        std::string trust;
        {
            std::lock_guard lock(phone.mutex);
            trust = phone.trust;
        }
        auto paired_with = [&](const std::optional<std::string>& host_id) -> std::optional<HostPairing> {
            std::lock_guard lock(phone.mutex);
            if (!host_id) return std::nullopt;
            auto it = phone.pairings.find(*host_id);
            if (it == phone.pairings.end()) return std::nullopt;
            return it->second;
        };

        if (request == "QueryType") {
            set_string(answer.get(), "Type", "com.apple.mobile.lockdown");
            link.send(answer.get());
        } else if (request == "GetValue") {
            std::string domain = dict_string(msg.get(), "Domain").value_or("");
            auto key = dict_string(msg.get(), "Key");
            Plist values = domain_values(phone, domain);
            if (!domain.empty()) set_string(answer.get(), "Domain", domain);
            if (!key) {
                plist_dict_set_item(answer.get(), "Value", plist_copy(values.get()));
            } else {
                set_string(answer.get(), "Key", *key);
                plist_t value = plist_dict_get_item(values.get(), key->c_str());
                if (!value) {
                    error_reply(link, answer.get(), "MissingValue");
                    continue;
                }
                plist_dict_set_item(answer.get(), "Value", plist_copy(value));
            }
            link.send(answer.get());
        } else if (request == "Pair") {
            if (const char* error = pairing_error(trust)) {
                error_reply(link, answer.get(), error);
                continue;
            }
            // The host made the certificates from DevicePublicKey; the phone keeps
            // them to serve this host's sessions over TLS. The host saves its own
            // record (with the private keys) through usbmux SavePairRecord after this.
            PairRequest pair = pair_request(msg.get());
            if (!pair.present) {
                error_reply(link, answer.get(), "MissingPairRecord");
                continue;
            }
            if (!pair.host_id || pair.host_id->empty()) {
                error_reply(link, answer.get(), "MissingHostID");
                continue;
            }
            auto wrong = check_pair_certificates(phone.device_key.get(), pair.device_certificate.value_or(""),
                                                 pair.host_certificate.value_or(""), pair.root_certificate.value_or(""));
            if (wrong) {
                std::cerr << "velmora-phone-sim: " << phone.setup.udid << ": Pair refused: " << *wrong << std::endl;
                error_reply(link, answer.get(), "InvalidPairRecord");
                continue;
            }
            {
                std::lock_guard lock(phone.mutex);
                phone.pairings[*pair.host_id] =
                    HostPairing{*pair.device_certificate, *pair.host_certificate, *pair.root_certificate};
            }
            std::string bag(32, '\x5a');
            set_data(answer.get(), "EscrowBag", bag);
            link.send(answer.get());
        } else if (request == "ValidatePair") {
            if (trust != "paired" || !paired_with(pair_request(msg.get()).host_id)) {
                error_reply(link, answer.get(), "InvalidHostID");
                continue;
            }
            link.send(answer.get());
        } else if (request == "Unpair") {
            // The phone forgets the host; the host deletes its own record.
            if (auto host_id = pair_request(msg.get()).host_id) {
                std::lock_guard lock(phone.mutex);
                phone.pairings.erase(*host_id);
            }
            link.send(answer.get());
        } else if (request == "StartSession") {
            auto host_id = dict_string(msg.get(), "HostID");
            std::optional<HostPairing> pairing = paired_with(host_id);
            if (trust != "paired" || !pairing) {
                error_reply(link, answer.get(), "InvalidHostID");
                continue;
            }
            if (session) {
                error_reply(link, answer.get(), "SessionActive");
                continue;
            }
            session = random_uuid();
            set_string(answer.get(), "SessionID", *session);
            set_bool(answer.get(), "EnableSessionSSL", true);
            link.send(answer.get());
            link.start_tls(*pairing, *session);
        } else if (request == "StopSession") {
            link.send(answer.get());
            session.reset();
            link.stop_tls();
        } else if (request == "StartService") {
            auto name = dict_string(msg.get(), "Service").value_or("");
            set_string(answer.get(), "Service", name);
            if (!session) {
                error_reply(link, answer.get(), "SessionInactive");
                continue;
            }
            const ServiceEntry* service = service_by_name(name);
            if (!service) {
                error_reply(link, answer.get(), "InvalidService");
                continue;
            }
            if (service->serve == serve_afc && afc_connections_full(phone)) {
                error_reply(link, answer.get(), "ServiceLimit");
                continue;
            }
            set_uint(answer.get(), "Port", service->port);
            set_bool(answer.get(), "EnableServiceSSL", false);
            link.send(answer.get());
        } else if (request == "Goodbye") {
            link.send(answer.get());
            return;
        } else {
            error_reply(link, answer.get(), "InvalidRequest");
        }
    }
}

}  // namespace velmora::phonesim
