// Velmora's own phone client against a hostile peer on the other end of a real
// socket: each answer that breaks the protocol fails at once with a clear Failure
// (or the link's error), never a hang, a huge allocation or a crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "velmora/device/afc_client.h"
#include "velmora/device/afc_status.h"
#include "velmora/device/lockdown_client.h"
#include "velmora/device/pair_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace velmora::device::detail {
namespace {

using namespace std::chrono_literals;

// A connected pair: the client's DeviceConnection and the peer's descriptor.
struct Pair {
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        client.emplace(static_cast<platform::SocketHandle>(fds[0]));
        peer = fds[1];
    }
    ~Pair() {
        client.reset();
        if (peer >= 0) ::close(peer);
    }
    void peer_sends(const std::string& bytes) { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    void peer_closes() {
        ::shutdown(peer, SHUT_WR);
    }
    std::optional<DeviceConnection> client;
    int peer = -1;
};

std::string le64(std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

std::string afc_header(std::uint64_t entire, std::uint64_t this_length, std::uint64_t packet, std::uint64_t op) {
    return std::string("CFA6LPAA") + le64(entire) + le64(this_length) + le64(packet) + le64(op);
}

TEST(OwnClientHostile, FramedMessagesOverTheirBoundFailUnread) {
    struct Case {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"a length of 4 GiB", std::string("\xff\xff\xff\xff", 4)},
        {"a length just over the bound", std::string("\x00\x10\x00\x01", 4)},
        {"an empty message", std::string("\x00\x00\x00\x00", 4)},
        {"bytes that are no plist", std::string("\x00\x00\x00\x05junk!", 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Pair pair;
        pair.peer_sends(c.bytes);
        try {
            receive_framed_plist(*pair.client, 5s, 1u << 20, FailureSource::lockdown);
            ADD_FAILURE() << "accepted";
        } catch (const Failure& e) {
            EXPECT_EQ(e.kind(), FailureKind::protocol) << e.what();
            EXPECT_EQ(e.source(), FailureSource::lockdown);
        }
    }
}

TEST(OwnClientHostile, AfcAnswersThatBreakTheProtocolLoseTheLink) {
    struct Case {
        const char* label;
        std::string answer;  // to the first request, packet number 1
        bool close_after;
        int status;  // the AFC status of the failure
    } cases[] = {
        {"a data answer cut short", afc_header(40 + 100, 40, 1, 2) + "only ten.." , true, 32},
        {"a listing of 1 TiB", afc_header(40 + (1ull << 40), 40, 1, 2), false, 2},
        {"a wrong magic", std::string("XXXXXXXX") + afc_header(40, 40, 1, 2).substr(8), false, 2},
        {"the answer to another request", afc_header(48, 48, 7, 1) + le64(0), false, 2},
        {"a closed connection", "", true, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Pair pair;
        OwnAfcClient afc(std::move(*pair.client));
        pair.peer_sends(c.answer);
        if (c.close_after) pair.peer_closes();
        try {
            afc.list("/DCIM");
            ADD_FAILURE() << "accepted";
        } catch (const Failure& e) {
            EXPECT_EQ(e.source(), FailureSource::file_service);
            EXPECT_EQ(std::string(e.what()), afc_failure(c.status, "list a folder").what());
        }
        // The link is not trusted again: later calls fail the same way at once.
        try {
            afc.stat("/DCIM");
            ADD_FAILURE() << "a broken link answered";
        } catch (const Failure& e) {
            EXPECT_EQ(std::string(e.what()), afc_failure(c.status, "read a file's details").what());
        }
    }
}

TEST(OwnClientHostile, ATlsHandshakeWithAPeerThatIsNoTlsServerFails) {
    // A real pairing's certificates, so that the handshake itself starts.
    EVP_PKEY* phone_key = EVP_RSA_gen(2048);
    ASSERT_TRUE(phone_key);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, phone_key);
    char* pem = nullptr;
    long pem_size = BIO_get_mem_data(bio, &pem);
    PairCertificates certs = make_pair_certificates(std::string(pem, static_cast<std::size_t>(pem_size)));
    BIO_free(bio);
    EVP_PKEY_free(phone_key);
    const TlsIdentity identity{certs.host_certificate, certs.host_private_key, certs.device_certificate};

    struct Case {
        const char* label;
        std::string answer;
        bool close_after;
    } cases[] = {
        {"plain text", "HTTP/1.1 400 Bad Request\r\n\r\n", false},
        {"a closed connection", "", true},
        {"silence", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Pair pair;
        pair.peer_sends(c.answer);
        if (c.close_after) pair.peer_closes();
        try {
            pair.client->start_tls(identity, 500ms);
            ADD_FAILURE() << "a handshake with no TLS server succeeded";
        } catch (const LinkError& e) {
            EXPECT_EQ(e.kind, LinkError::Kind::tls) << e.what();
        }
        // A connection whose handshake failed carries nothing more.
        char byte;
        EXPECT_THROW(pair.client->receive_some(&byte, 1, 10ms), LinkError);
    }
    // Unreadable pair-record certificates fail before anything is sent.
    Pair pair;
    EXPECT_THROW(pair.client->start_tls({"not a certificate", "", ""}, 5s), LinkError);
}

}  // namespace
}  // namespace velmora::device::detail
