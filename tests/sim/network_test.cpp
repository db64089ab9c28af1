// Network phones: libimobiledevice reaches them straight at the listing's
// NetworkAddress (lockdown on 62078, then each started service's port), so the
// simulator serves each on its own loopback address, with the same services,
// faults, pairing and unplugging as over usbmux.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "tests/sim/sim_support.h"
#include "tests/support/phone_sim.h"
#include "tests/support/temp_dir.h"

namespace velmora::testing {
namespace {

// Runs four network phones and one cabled phone in a single simulator, and checks them with stock
// tools, AFC clients and plain TCP connects. listed_address() takes a phone's address from the
// device listing and accepts() probes its ports, so a test can tell a phone that is gone from the
// listing from one whose address no longer answers. An address must be fetched while the phone is
// still listed, since unplugging removes the entry. The last tests use their own simulator or
// process, to control which loopback addresses it tries.
constexpr const char* kWifi = "00008110-000000000000AB01";
constexpr const char* kSecond = "00008110-000000000000AB02";  // locked for its first AFC call
constexpr const char* kPrompt = "00008110-000000000000AB03";  // asks for trust
constexpr const char* kVanishes = "00008110-000000000000AB04";  // gone after 1 MiB read
constexpr const char* kUsb = "00008110-000000000000AB05";
constexpr const char* kVideo = "/DCIM/100APPLE/IMG_0002.MOV";

// The IPv4 address the listing gives for `udid`, in host byte order.
std::optional<std::uint32_t> listed_address(const std::string& udid) {
    idevice_info_t* list = nullptr;
    int count = 0;
    // A failed listing gives the same empty result as a phone that is not in it.
    if (idevice_get_device_list_extended(&list, &count) != IDEVICE_E_SUCCESS) return std::nullopt;
    std::optional<std::uint32_t> found;
    for (int i = 0; i < count; ++i) {
        // Entries for USB are passed over even when the udid matches, so a phone that is only
        // cabled yields no address.
        if (udid != list[i]->udid || list[i]->conn_type != CONNECTION_NETWORK) continue;
        // BSD sockaddr_in: length, family, port, address.
        const auto* bytes = static_cast<const unsigned char*>(list[i]->conn_data);
        // Eight bytes are the least that hold the header, the port and the four address bytes at
        // offsets 4 to 7.
        if (bytes[0] < 8 || bytes[1] != AF_INET) continue;
        std::uint32_t ip;
        // Copied out byte by byte because conn_data need not be aligned for a 32-bit read. The
        // value stays in network order until ntohl.
        std::memcpy(&ip, bytes + 4, 4);
        found = ntohl(ip);
    }
    // Frees the entries with their conn_data, so the address has to be copied out before this.
    idevice_device_list_extended_free(list);
    return found;
}

std::string dotted(std::uint32_t address) {
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

// True when the TCP connection is established; nothing is sent, so it says only that something
// listens there. The address is in host byte order.
bool accepts(std::uint32_t address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return open;
}

// The output keeps its newline, so expected names end in "\n". A failure comes back as text with
// the exit code, which can't equal a name and shows the reason in the test's message.
std::string info_name(const std::string& udid) {
    auto run = run_tool("ideviceinfo -n -u " + udid + " -k DeviceName");
    return run.exit_code == 0 ? run.output : "exit " + std::to_string(run.exit_code) + ": " + run.output;
}

class NetworkPhones : public ::testing::Test {
protected:
    // All five phones share one folder of files and differ only in name, connection and fault
    // keys. The lambda merges extra last, so a test phone's own keys win over the defaults.
    NetworkPhones() {
        write_file(dir_ / "dcim/100APPLE/IMG_0001.JPG", "first photo");
        write_file(dir_ / "dcim/100APPLE/IMG_0002.MOV", std::string(3 * 1024 * 1024, 'v'));
        auto phone = [&](const char* udid, const char* name, nlohmann::json extra = nlohmann::json::object()) {
            auto d = PhoneSim::device(udid, dir_ / "dcim", name);
            d["connection"] = "Network";
            d.update(extra);
            return d;
        };
        // Left without a connection key, which makes it a USB phone.
        auto usb = PhoneSim::device(kUsb, dir_ / "dcim", "Cable iPhone");
        sim_ = std::make_unique<PhoneSim>(nlohmann::json{
            {"devices",
             {phone(kWifi, "Wi-Fi iPhone"), phone(kSecond, "Second iPhone", {{"locked_for_first_n_afc_calls", 1}}),
              phone(kPrompt, "Asking iPhone", {{"trust", "prompt"}}),
              phone(kVanishes, "Vanishing iPhone", {{"disappear_after_bytes", 1 << 20}}), usb}}});
    }

    TempDir dir_;
    std::unique_ptr<PhoneSim> sim_;
};

TEST_F(NetworkPhones, StockToolsReachEachPhoneAtItsOwnAddress) {
    EXPECT_EQ(info_name(kWifi), "Wi-Fi iPhone\n");
    EXPECT_EQ(info_name(kSecond), "Second iPhone\n");
    EXPECT_EQ(run_tool(std::string("ideviceinfo -u ") + kUsb + " -k DeviceName").output, "Cable iPhone\n");

    auto first = listed_address(kWifi), second = listed_address(kSecond);
    ASSERT_TRUE(first && second);
    // The top byte of a host-order address is its first number: 0x7F010203 >> 24 is 127, the
    // loopback network.
    EXPECT_EQ(*first >> 24, 127u) << dotted(*first);
    EXPECT_NE(*first, INADDR_LOOPBACK);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(accepts(*first, 62078)) << dotted(*first);
    EXPECT_FALSE(listed_address(kUsb));
}

TEST_F(NetworkPhones, FilesFaultsAndPairingAreAsOverUsb) {
    {
        // The phone is locked for one call, so the first list is denied and the second served, the
        // same count as over USB.
        Afc afc(kSecond, true);
        std::vector<std::string> names;
        EXPECT_EQ(afc.list("/DCIM", names), AFC_E_PERM_DENIED);
        EXPECT_EQ(afc.list("/DCIM", names), AFC_E_SUCCESS);
        EXPECT_EQ(names, (std::vector<std::string>{".", "..", "100APPLE"}));
        std::string bytes;
        EXPECT_EQ(afc.read_all("/DCIM/100APPLE/IMG_0001.JPG", bytes), AFC_E_SUCCESS);
        EXPECT_EQ(bytes, "first photo");
    }

    // Called directly rather than through info_name(), because the exit code and the text are
    // checked separately.
    auto asked = run_tool(std::string("ideviceinfo -n -u ") + kPrompt + " -k DeviceName");
    EXPECT_NE(asked.exit_code, 0);
    EXPECT_NE(asked.output.find("Pairing dialog response pending (-19)"), std::string::npos) << asked.output;
    sim_->command(std::string("trust ") + kPrompt + " paired");
    // The first connection pairs and saves its record through usbmux; the second uses it.
    EXPECT_EQ(info_name(kPrompt), "Asking iPhone\n");
    EXPECT_EQ(info_name(kPrompt), "Asking iPhone\n");

    // Vanishing mid-read unplugs it: the read breaks and the address refuses.
    auto address = listed_address(kVanishes);
    ASSERT_TRUE(address);
    {
        Afc afc(kVanishes, true);
        std::string bytes;
        EXPECT_NE(afc.read_all(kVideo, bytes, 256 * 1024), AFC_E_SUCCESS);
        // The 1 MiB limit is exactly four chunks of 256 KiB. read_all keeps what arrived before
        // the failure, so the size shows where the phone went.
        EXPECT_EQ(bytes.size(), 1u << 20);
    }
    EXPECT_FALSE(accepts(*address, 62078));
    EXPECT_FALSE(listed_address(kVanishes));
}

TEST_F(NetworkPhones, UnplugBreaksAndRefusesDirectConnectionsUntilPlug) {
    auto address = listed_address(kWifi);
    ASSERT_TRUE(address);
    Afc afc(kWifi, true);
    std::vector<std::string> names;
    ASSERT_EQ(afc.list("/DCIM", names), AFC_E_SUCCESS);

    sim_->command(std::string("unplug ") + kWifi);
    // The client was connected and working, so this covers an open connection being cut, while the
    // checks below cover new ones being refused.
    EXPECT_NE(afc.list("/DCIM", names), AFC_E_SUCCESS);
    EXPECT_FALSE(accepts(*address, 62078));
    EXPECT_FALSE(accepts(*address, 49201));  // the file service's port
    EXPECT_NE(run_tool(std::string("ideviceinfo -n -u ") + kWifi + " -k DeviceName").exit_code, 0);
    EXPECT_EQ(info_name(kSecond), "Second iPhone\n");  // the other phones stay

    sim_->command(std::string("plug ") + kWifi);
    // The phone comes back at the same address. The optional was checked to hold a value, so a
    // missing entry would fail here.
    EXPECT_EQ(listed_address(kWifi), address);
    EXPECT_EQ(info_name(kWifi), "Wi-Fi iPhone\n");
    // A new client is needed, as the unplug broke the old one's connection.
    Afc again(kWifi, true);
    EXPECT_EQ(again.list("/DCIM", names), AFC_E_SUCCESS);
}

// A random 127.A.B.C (A > 0) for the test's own sockets.
std::uint32_t random_loopback() {
    std::mt19937 rng{std::random_device{}()};
    return (127u << 24) | std::uniform_int_distribution<std::uint32_t>(0x010000, 0xFEFFFE)(rng);
}

// Returns a listening socket that the caller must close, or -1 if the port can't be bound or
// listened on.
int listen_on(std::uint32_t address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(NetworkAddress, AnAddressWithATakenPortIsGivenUpForAnother) {
    // One address with lockdown's port taken, one with the file service's port taken.
    std::uint32_t taken_lockdown = random_loopback(), taken_afc = random_loopback();
    // Both sockets stay open until the simulator has stopped, so the two ports are taken the whole
    // time it runs.
    int a = listen_on(taken_lockdown, 62078), b = listen_on(taken_afc, 49201);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ::setenv("VELMORA_PHONE_SIM_TRY_ADDRESSES", (dotted(taken_lockdown) + "," + dotted(taken_afc)).c_str(), 1);
    TempDir dir;
    std::filesystem::create_directories(dir / "dcim");
    auto d = PhoneSim::device(kWifi, dir / "dcim", "Wi-Fi iPhone");
    d["connection"] = "Network";
    {
        // The variable is set before the simulator starts, and removed right after so that nothing
        // later in this process inherits it.
        PhoneSim sim(nlohmann::json{{"devices", {d}}});
        ::unsetenv("VELMORA_PHONE_SIM_TRY_ADDRESSES");
        auto address = listed_address(kWifi);
        ASSERT_TRUE(address);
        EXPECT_NE(*address, taken_lockdown);
        EXPECT_NE(*address, taken_afc);
        EXPECT_EQ(info_name(kWifi), "Wi-Fi iPhone\n");
        Afc afc(kWifi, true);
        std::vector<std::string> names;
        EXPECT_EQ(afc.list("/DCIM", names), AFC_E_SUCCESS);
        // The log proves that both addresses were really tried. Without these checks the test
        // would also pass if the list were ignored.
        EXPECT_NE(sim.log().find(dotted(taken_lockdown) + ":62078: Address already in use"), std::string::npos)
            << sim.log();
        // Here lockdown's port was free and only the file service's was taken, yet the whole
        // address is dropped: a phone needs all its ports on one address.
        EXPECT_NE(sim.log().find(dotted(taken_afc) + ":49201: Address already in use"), std::string::npos);
    }
    ::close(a);
    ::close(b);
}

TEST(NetworkAddress, ABadAddressListIsRefused) {
    TempDir dir;
    std::filesystem::create_directories(dir / "dcim");
    write_file(dir / "scenario.json",
               R"({"devices": [{"udid": "N-1", "name": "N", "dcim": "dcim", "connection": "Network"}]})");
    auto run = run_tool("VELMORA_PHONE_SIM_TRY_ADDRESSES=10.0.0.1 " + std::string(VELMORA_BIN_DIR) +
                        "/velmora-phone-sim --scenario " + (dir / "scenario.json").string() + " --port 0 </dev/null");
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("\"10.0.0.1\" is not a 127.x.y.z address"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace velmora::testing
