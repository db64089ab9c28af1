/*
 * Speaks lockdown to one iPhone over usbmux, as property lists with a 4-byte length in front. The
 * constructor connects and checks the other end; pair() makes and saves a new PairRecord,
 * start_session() presents one and may put the link in TLS, start_service() asks for a port and
 * connect_service() opens it. Requests go through call(), which turns a LinkError into a Failure
 * but leaves the phone's Error answers to its callers. session_record_ ties the steps together:
 * start_session() sets it, connect_service() takes its TLS identity from it, and the destructor
 * ends the session if it is there.
 */
#include "velmora/device/lockdown_client.h"

#include <algorithm>
#include <thread>

#include "velmora/device/pair_certificates.h"
#include "velmora/device/pairing_failures.h"
#include "velmora/device/usbmux_client.h"

namespace velmora::device::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kLockdownPort = 62078;
constexpr const char* kLabel = "velmora";
// Larger than any lockdown answer (the whole root domain is a few kilobytes).
constexpr std::uint32_t kMaxAnswer = 4u << 20;
// Given once to the read of the length and again to the read of the body, so it does not bound the
// whole exchange.
constexpr auto kAnswerSilence = 30s;
constexpr auto kHandshakeLimit = 30s;
constexpr auto kPairRetry = 250ms;

// `action` has to read on from "Could not", as in "pair with the iPhone". A TLS error is kept
// apart as a protocol failure, so that link_lost stands for the connection itself.
Failure lost(const std::string& action, const LinkError& e) {
    if (e.kind == LinkError::Kind::tls)
        return Failure(FailureSource::lockdown, FailureKind::protocol,
                       "Could not " + action + " (secure session failed: " + e.what() + ")");
    return Failure(FailureSource::usbmux, FailureKind::link_lost,
                   "Could not " + action + " (connection to the iPhone failed: " + e.what() + ")");
}

// The failure for the phone's Error answer, the pairing answers told apart.
Failure refused(const std::string& error, const std::string& action) {
    // These three become ready-made failures without `action` in them. Other names keep the
    // phone's word in the message, as does "MissingValue", which get_value() supplies itself when
    // an answer has no value.
    if (error == "PairingDialogResponsePending") return trust_pending_failure();
    if (error == "PasswordProtected") return passcode_failure();
    if (error == "UserDeniedPairing") return trust_denied_failure();
    // Locked since it was switched on: the same wait for an unlock as any lock.
    FailureKind kind = error == "EscrowLocked" ? FailureKind::locked : FailureKind::protocol;
    return Failure(FailureSource::lockdown, kind, "Could not " + action + " (lockdown error: " + error + ")");
}

// The length goes along with the bytes, so data with zero bytes in it is kept whole. The
// dictionary takes over the new node, so nothing is left to free here.
void set_data(plist_t dict, const char* key, const std::string& bytes) {
    plist_dict_set_item(dict, key, plist_new_data(bytes.data(), bytes.size()));
}

}  // namespace

void send_framed_plist(DeviceConnection& link, plist_t message, bool binary) {
    std::string body = binary ? plist_binary(message) : plist_xml(message);
    // An empty body means the plist could not be written out. Sent on, it would be a frame of
    // length 0, which receive_framed_plist() refuses at this end too.
    if (body.empty()) throw LinkError(LinkError::Kind::closed, "a message that cannot be written");
    // Most significant byte first: a body of 300 bytes (0x12C) gets the prefix 00 00 01 2C.
    auto n = static_cast<std::uint32_t>(body.size());
    std::string packet{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
    packet += body;
    link.send(packet.data(), packet.size());
}

PlistPtr receive_framed_plist(DeviceConnection& link, std::chrono::milliseconds silence, std::uint32_t max_size,
                              FailureSource source) {
    // Unsigned, so that a byte of 0x80 or more is not sign-extended into the others. 00 00 01 2C
    // gives 1 << 8 | 0x2C = 300.
    unsigned char be[4];
    link.receive_exact(reinterpret_cast<char*>(be), 4, silence);
    std::uint32_t length = std::uint32_t(be[0]) << 24 | std::uint32_t(be[1]) << 16 | std::uint32_t(be[2]) << 8 | be[3];
    // A length equal to `max_size` still passes. After a refusal the body stays unread on the
    // link, so no further message can be read from it in step.
    if (length == 0 || length > max_size)
        throw Failure(source, FailureKind::protocol,
                      "The iPhone sent a message of " + std::to_string(length) + " bytes, more than it may");
    std::string body(length, '\0');
    link.receive_exact(body.data(), length, silence);
    PlistPtr parsed = parse_plist(body);
    if (!parsed) throw Failure(source, FailureKind::protocol, "The iPhone sent a message that is not a property list");
    return parsed;
}

std::optional<PairRecord> read_pair_record(const std::string& bytes) {
    PlistPtr root = parse_plist(bytes);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    PairRecord r;
    r.host_id = plist_dict_string(root.get(), "HostID").value_or("");
    r.system_buid = plist_dict_string(root.get(), "SystemBUID").value_or("");
    r.escrow_bag = plist_dict_data(root.get(), "EscrowBag");
    r.tls.host_certificate = plist_dict_data(root.get(), "HostCertificate").value_or("");
    r.tls.host_private_key = plist_dict_data(root.get(), "HostPrivateKey").value_or("");
    r.tls.device_certificate = plist_dict_data(root.get(), "DeviceCertificate").value_or("");
    // Missing fields were read as empty strings, so one test covers absent and empty. SystemBUID
    // and the escrow bag may be missing: start_session() leaves the first out of its request, and
    // the second is optional in the record.
    if (r.host_id.empty() || r.tls.host_certificate.empty() || r.tls.host_private_key.empty() ||
        r.tls.device_certificate.empty())
        return std::nullopt;
    return r;
}

LockdownClient::LockdownClient(std::uint32_t device_id, std::string udid)
    : device_id_(device_id), udid_(std::move(udid)), link_(usbmux_connect(device_id, kLockdownPort)) {
    // Asked before anything else, so a wrong peer is found before any pairing data is sent. If
    // this throws, the destructor does not run, but link_ is already built and is destroyed as a
    // member.
    PlistPtr request = new_request("QueryType");
    PlistPtr answer = call(request.get(), "connect to the iPhone");
    if (plist_dict_string(answer.get(), "Type").value_or("") != "com.apple.mobile.lockdown")
        throw Failure(FailureSource::lockdown, FailureKind::protocol,
                      "Could not connect to the iPhone (it did not answer as lockdown)");
}

LockdownClient::~LockdownClient() {
    // Ends the session as other hosts do, best effort and briefly: the phone may be gone.
    try {
        // Set only once start_session() has succeeded, so StopSession is sent only for a session
        // that exists. Its answer is read before stop_tls() because it still belongs to the
        // session; Goodbye follows outside it and no answer is awaited. Whatever fails is
        // swallowed, since an exception leaving a destructor would end the program.
        if (session_record_) {
            PlistPtr stop = new_request("StopSession");
            plist_dict_set_item(stop.get(), "SessionID", plist_new_string(session_id_.c_str()));
            send_framed_plist(link_, stop.get(), false);
            receive_framed_plist(link_, 2s, kMaxAnswer, FailureSource::lockdown);
            link_.stop_tls();
        }
        PlistPtr goodbye = new_request("Goodbye");
        send_framed_plist(link_, goodbye.get(), false);
    } catch (...) {
    }
}

PlistPtr LockdownClient::new_request(const char* name) {
    PlistPtr request(plist_new_dict());
    plist_dict_set_item(request.get(), "Label", plist_new_string(kLabel));
    plist_dict_set_item(request.get(), "Request", plist_new_string(name));
    return request;
}

// Returns a dictionary or throws. It does not look at "Error", because to some callers an error is
// no failure: start_session() may return false for it and pair() may ask again.
PlistPtr LockdownClient::call(plist_t request, const std::string& action) {
    try {
        send_framed_plist(link_, request, false);
        PlistPtr answer = receive_framed_plist(link_, kAnswerSilence, kMaxAnswer, FailureSource::lockdown);
        if (plist_get_node_type(answer.get()) != PLIST_DICT)
            throw Failure(FailureSource::lockdown, FailureKind::protocol, "Could not " + action + " (malformed answer)");
        return answer;
    } catch (const LinkError& e) {
        throw lost(action, e);
    }
}

PlistPtr LockdownClient::get_value(const std::string& domain, const std::string& key) {
    // Builds the words for the failure text: key "WiFiAddress" without a domain gives "read
    // 'WiFiAddress' from the iPhone".
    std::string what = key.empty() ? "the values" : "'" + key + "'";
    if (!domain.empty()) what += " of " + domain;
    const std::string action = "read " + what + " from the iPhone";
    PlistPtr request = new_request("GetValue");
    if (!domain.empty()) plist_dict_set_item(request.get(), "Domain", plist_new_string(domain.c_str()));
    if (!key.empty()) plist_dict_set_item(request.get(), "Key", plist_new_string(key.c_str()));
    PlistPtr answer = call(request.get(), action);
    if (auto error = plist_dict_string(answer.get(), "Error")) throw refused(*error, action);
    plist_t value = plist_dict_get_item(answer.get(), "Value");
    if (!value) throw refused("MissingValue", action);
    // `value` belongs to `answer`, which is freed on return, so the caller gets a copy of its own.
    return PlistPtr(plist_copy(value));
}

bool LockdownClient::start_session(const PairRecord& record) {
    PlistPtr request = new_request("StartSession");
    plist_dict_set_item(request.get(), "HostID", plist_new_string(record.host_id.c_str()));
    if (!record.system_buid.empty())
        plist_dict_set_item(request.get(), "SystemBUID", plist_new_string(record.system_buid.c_str()));
    PlistPtr answer = call(request.get(), "connect to the iPhone");
    if (auto error = plist_dict_string(answer.get(), "Error")) {
        // refused() would throw for these as well; here they become false, so that the caller can
        // go on to pair(), which throws the pairing answers itself.
        static const char* const untrusted[] = {"InvalidHostID", "InvalidPairRecord", "MissingPairRecord",
                                                "PairingDialogResponsePending", "PasswordProtected",
                                                "UserDeniedPairing"};
        for (const char* e : untrusted)
            if (*error == e) return false;
        throw refused(*error, "connect to the iPhone");
    }
    // The answer has come in full by now, so the handshake starts between two messages.
    if (plist_dict_bool(answer.get(), "EnableSessionSSL").value_or(false)) {
        try {
            link_.start_tls(record.tls, kHandshakeLimit);
        } catch (const LinkError& e) {
            throw lost("connect to the iPhone", e);
        }
    }
    // Stored only after the handshake: if that fails, the client counts as having no session and
    // the destructor sends no StopSession.
    session_record_ = record;
    session_id_ = plist_dict_string(answer.get(), "SessionID").value_or("");
    return true;
}

PairRecord LockdownClient::pair(std::chrono::milliseconds wait) {
    const std::string action = "pair with the iPhone";
    PlistPtr public_key = get_value("", "DevicePublicKey");
    char* key_bytes = nullptr;
    std::uint64_t key_length = 0;
    // The library allocates the buffer, hence the free below. A node of another type leaves the
    // pointer null and the key empty.
    if (plist_get_node_type(public_key.get()) == PLIST_DATA) plist_get_data_val(public_key.get(), &key_bytes, &key_length);
    std::string device_key(key_bytes ? key_bytes : "", key_bytes ? key_length : 0);
    std::free(key_bytes);
    std::string wifi;
    try {
        PlistPtr address = get_value("", "WiFiAddress");
        if (plist_get_node_type(address.get()) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(address.get(), &text);
            wifi = text ? text : "";
            std::free(text);
        }
    } catch (const Failure&) {
        // Not every phone reports one; the record goes without it.
    }

    PairCertificates certs = make_pair_certificates(device_key);
    PairRecord record;
    record.host_id = random_host_id();
    record.system_buid = usbmux_read_buid();
    record.tls = {certs.host_certificate, certs.host_private_key, certs.device_certificate};

    // What the phone gets: certificates and identifiers only. The private keys are added later, to
    // the copy kept on this side.
    PlistPtr sent(plist_new_dict());
    set_data(sent.get(), "DeviceCertificate", certs.device_certificate);
    set_data(sent.get(), "HostCertificate", certs.host_certificate);
    set_data(sent.get(), "RootCertificate", certs.root_certificate);
    plist_dict_set_item(sent.get(), "HostID", plist_new_string(record.host_id.c_str()));
    plist_dict_set_item(sent.get(), "SystemBUID", plist_new_string(record.system_buid.c_str()));

    // The Trust prompt stays up until the user answers; ask again while it is
    // pending and the caller's wait lasts.
    const auto deadline = Clock::now() + wait;
    PlistPtr answer;
    for (;;) {
        PlistPtr request = new_request("Pair");
        // The request takes over the node it is given, so each round sends a copy; `sent` is
        // needed again for the next round and for the saved record.
        plist_dict_set_item(request.get(), "PairRecord", plist_copy(sent.get()));
        plist_dict_set_item(request.get(), "ProtocolVersion", plist_new_string("2"));
        PlistPtr options(plist_new_dict());
        plist_dict_set_item(options.get(), "ExtendedPairingErrors", plist_new_bool(1));
        plist_dict_set_item(request.get(), "PairingOptions", options.release());
        answer = call(request.get(), action);
        auto error = plist_dict_string(answer.get(), "Error");
        if (!error) break;
        auto now = Clock::now();
        // The deadline is tested after an answer, so even a `wait` of zero sends one request.
        if (*error != "PairingDialogResponsePending" || now >= deadline) throw refused(*error, action);
        // With 100 ms left it sleeps 100 ms, not 250, and then asks one last time.
        std::this_thread::sleep_for(std::min<Clock::duration>(kPairRetry, deadline - now));
    }
    record.escrow_bag = plist_dict_data(answer.get(), "EscrowBag");

    PlistPtr kept(plist_copy(sent.get()));
    set_data(kept.get(), "HostPrivateKey", certs.host_private_key);
    set_data(kept.get(), "RootPrivateKey", certs.root_private_key);
    if (record.escrow_bag) set_data(kept.get(), "EscrowBag", *record.escrow_bag);
    if (!wifi.empty()) plist_dict_set_item(kept.get(), "WiFiMACAddress", plist_new_string(wifi.c_str()));
    // Reached only when the phone has accepted the pairing, so a refused one leaves no saved
    // record.
    usbmux_save_pair_record(udid_, device_id_, plist_xml(kept.get()));
    return record;
}

StartedService LockdownClient::start_service(const std::string& service, const std::optional<std::string>& escrow_bag) {
    const std::string action = "start the iPhone's service " + service;
    PlistPtr request = new_request("StartService");
    plist_dict_set_item(request.get(), "Service", plist_new_string(service.c_str()));
    if (escrow_bag) set_data(request.get(), "EscrowBag", *escrow_bag);
    PlistPtr answer = call(request.get(), action);
    if (auto error = plist_dict_string(answer.get(), "Error")) throw refused(*error, action);
    auto port = plist_dict_uint(answer.get(), "Port");
    // Checked before the cast to 16 bits, which would turn 65536 into port 0.
    if (!port || *port == 0 || *port > 65535)
        throw Failure(FailureSource::lockdown, FailureKind::protocol, "Could not " + action + " (no port in the answer)");
    return {static_cast<std::uint16_t>(*port), plist_dict_bool(answer.get(), "EnableServiceSSL").value_or(false)};
}

DeviceConnection LockdownClient::connect_service(const StartedService& service, const std::string& name) {
    DeviceConnection connection = usbmux_connect(device_id_, service.port);
    if (service.tls) {
        // A service's TLS uses the identity of the running session, so start_session() must have
        // succeeded on this client first.
        if (!session_record_)
            throw Failure(FailureSource::lockdown, FailureKind::protocol,
                          "Could not open the iPhone's service " + name + " (secure connection without a session)");
        try {
            connection.start_tls(session_record_->tls, kHandshakeLimit);
        } catch (const LinkError& e) {
            throw lost("open the iPhone's service " + name, e);
        }
    }
    return connection;
}

}  // namespace velmora::device::detail
