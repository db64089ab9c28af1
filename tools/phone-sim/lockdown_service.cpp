// Lockdown on port 62078: u32 big-endian length, then a property list. Sessions
// and services run without TLS (EnableSessionSSL / EnableServiceSSL false),
// which libimobiledevice accepts. One thread per connection.
#include <cstring>

#include "tools/phone-sim/services.h"
#include "tools/phone-sim/wire.h"

namespace velmora::phonesim {
namespace {

// A fixed device key: the host builds its pairing certificates from it.
constexpr const char* kDevicePublicKey =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIIBCgKCAQEAovhcjjqA0XZ11UNDz+YNuyVWVmuV3wUQXKjh99wxeRfJFfJ+yo0l\n"
    "ehn2Kb/vQRC4dIwwuFIiFACC3pdKHkNRnOfoxNybXdWZ5IyuhRnRV65xnd2pYj1Z\n"
    "0rWqkL/bi9u0o62b/DXh++Q0naJ/3grWJzHV/ZiDSlsXCaK9sNW8xQvmaW14kKdl\n"
    "8+hIUSZVTCX7WwQ3mScZ5/FzsW+AdiS8tTLaThRj6aiaeGxsmMcaTjWWbJM6dhZw\n"
    "MRZuPCJCmAlLFdokc1IWakfltOznq94wS+bHy5Zw9sOFRP2g6AreWeRQztSIO3sN\n"
    "SOR9pB96pqz46zXcmdd1T/Aoh5MTAPa6bQIDAQAB\n"
    "-----END RSA PUBLIC KEY-----\n";

Plist receive(int fd) {
    Plist msg = receive_framed(fd);
    if (plist_get_node_type(msg.get()) != PLIST_DICT) throw ConnectionClosed("lockdown message is not a dictionary");
    return msg;
}

void reply(int fd, plist_t dict) { send_framed(fd, dict); }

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
        set_data(v.get(), "DevicePublicKey", kDevicePublicKey);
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

void error_reply(int fd, plist_t answer, const char* error) {
    set_string(answer, "Error", error);
    reply(fd, answer);
}

// What Pair / StartSession say for a phone that does not trust this host.
const char* pairing_error(const std::string& trust) {
    if (trust == "prompt") return "PairingDialogResponsePending";
    if (trust == "passcode") return "PasswordProtected";
    if (trust == "denied") return "UserDeniedPairing";
    return nullptr;
}

std::optional<std::string> record_host_id(const std::optional<std::string>& record) {
    if (!record) return std::nullopt;
    Plist p = parse_plist(record->data(), record->size());
    return dict_string(p.get(), "HostID");
}

}  // namespace

void serve_lockdown(Simulator& sim, Phone& phone, int fd) {
    (void)sim;
    bool session = false;
    for (;;) {
        Plist msg = receive(fd);
        std::string request = dict_string(msg.get(), "Request").value_or("");
        Plist answer = new_dict();
        set_string(answer.get(), "Request", request);

        std::string trust;
        std::optional<std::string> record;
        {
            std::lock_guard lock(phone.mutex);
            trust = phone.trust;
            record = phone.pair_record;
        }

        if (request == "QueryType") {
            set_string(answer.get(), "Type", "com.apple.mobile.lockdown");
            reply(fd, answer.get());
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
                    error_reply(fd, answer.get(), "MissingValue");
                    continue;
                }
                plist_dict_set_item(answer.get(), "Value", plist_copy(value));
            }
            reply(fd, answer.get());
        } else if (request == "Pair") {
            if (const char* error = pairing_error(trust)) {
                error_reply(fd, answer.get(), error);
                continue;
            }
            // The host saves its record through usbmux SavePairRecord after this.
            std::string bag(32, '\x5a');
            set_data(answer.get(), "EscrowBag", bag);
            reply(fd, answer.get());
        } else if (request == "ValidatePair") {
            if (trust != "paired" || !record) {
                error_reply(fd, answer.get(), "InvalidHostID");
                continue;
            }
            reply(fd, answer.get());
        } else if (request == "Unpair") {
            reply(fd, answer.get());
        } else if (request == "StartSession") {
            auto host_id = dict_string(msg.get(), "HostID");
            auto known = record_host_id(record);
            if (trust != "paired" || !known || (host_id && *host_id != *known)) {
                error_reply(fd, answer.get(), "InvalidHostID");
                continue;
            }
            session = true;
            set_string(answer.get(), "SessionID", random_uuid());
            set_bool(answer.get(), "EnableSessionSSL", false);
            reply(fd, answer.get());
        } else if (request == "StopSession") {
            session = false;
            reply(fd, answer.get());
        } else if (request == "StartService") {
            auto name = dict_string(msg.get(), "Service").value_or("");
            set_string(answer.get(), "Service", name);
            if (!session) {
                error_reply(fd, answer.get(), "SessionInactive");
                continue;
            }
            const ServiceEntry* service = service_by_name(name);
            if (!service) {
                error_reply(fd, answer.get(), "InvalidService");
                continue;
            }
            if (service->serve == serve_afc && afc_connections_full(phone)) {
                error_reply(fd, answer.get(), "ServiceLimit");
                continue;
            }
            set_uint(answer.get(), "Port", service->port);
            set_bool(answer.get(), "EnableServiceSSL", false);
            reply(fd, answer.get());
        } else if (request == "Goodbye") {
            reply(fd, answer.get());
            return;
        } else {
            error_reply(fd, answer.get(), "InvalidRequest");
        }
    }
}

}  // namespace velmora::phonesim
