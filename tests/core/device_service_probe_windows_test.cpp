// The device-service probes on Windows: the port answers when something listens on
// it and not when nothing does (the address as libusbmuxd reads it from
// USBMUXD_SOCKET_ADDRESS), registry keys that are there and are not, and the service
// query through `sc` for a service Wine does not have.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "platform/device_service_probe.h"
#include "tests/support/test_env.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using velmora::testing::set_env;

// A loopback listener on a port of the system's choosing.
struct Listener {
    SOCKET s = INVALID_SOCKET;
    int port = 0;
    Listener() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(s, 4);
        int size = sizeof address;
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (s != INVALID_SOCKET) closesocket(s);
        s = INVALID_SOCKET;
    }
};

TEST(DeviceServiceProbeWindows, ThePortAnswersOnlyWhenSomethingListens) {
    Listener listener;
    ASSERT_GT(listener.port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(listener.port);
    set_env("USBMUXD_SOCKET_ADDRESS", address.c_str());
    EXPECT_TRUE(device_service_answers(10s));
    listener.close();
    EXPECT_FALSE(device_service_answers(10s));
    set_env("USBMUXD_SOCKET_ADDRESS", nullptr);
}

TEST(DeviceServiceProbeWindows, RegistryKeysAndTheServiceQuery) {
    EXPECT_FALSE(device_driver_present({"SOFTWARE\\Velmora Test\\No Such Key"}));
    // The first key that opens answers, the missing ones before it passed over.
    EXPECT_TRUE(device_driver_present({"SOFTWARE\\Velmora Test\\No Such Key", "SOFTWARE\\Microsoft"}));
    EXPECT_FALSE(device_driver_present({}));
    EXPECT_FALSE(device_service_installed());  // Wine has no Apple Mobile Device Service
    for (const std::string* text : {&device_service_install_fix(), &device_service_start_fix()})
        EXPECT_TRUE(text->ends_with("then click Check again.")) << *text;
}

}  // namespace
}  // namespace velmora::platform
