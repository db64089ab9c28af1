// A connection's waits, reads and writes as the loopback server uses them, over a
// connected pair of sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/socket.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

struct Pair {
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~Pair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    platform::SocketHandle end(int i) const { return static_cast<platform::SocketHandle>(fds[i]); }
    // Closes one end through the interface, as the server does.
    void close_end(int i) {
        platform::close_socket(end(i));
        fds[i] = -1;
    }
    int fds[2] = {-1, -1};
};

}  // namespace

TEST(Socket, WaitEndsWhenDataArrivesOrTheOtherSideCloses) {
    Pair pair;
    EXPECT_FALSE(platform::wait_socket(pair.end(0), platform::SocketWait::readable, 10ms));  // nothing yet
    EXPECT_TRUE(platform::wait_socket(pair.end(1), platform::SocketWait::writable, 10ms));

    const std::string hello = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(platform::send(pair.end(1), hello.data(), hello.size()), static_cast<std::ptrdiff_t>(hello.size()));
    ASSERT_TRUE(platform::wait_socket(pair.end(0), platform::SocketWait::readable, 5000ms));
    char buffer[64];
    ASSERT_EQ(platform::receive(pair.end(0), buffer, sizeof buffer), static_cast<std::ptrdiff_t>(hello.size()));
    EXPECT_EQ(std::string(buffer, hello.size()), hello);

    pair.close_end(1);
    ASSERT_TRUE(platform::wait_socket(pair.end(0), platform::SocketWait::readable, 5000ms));
    EXPECT_EQ(platform::receive(pair.end(0), buffer, sizeof buffer), 0);
}

TEST(Socket, SendingToAClosedPeerFailsWithoutEndingTheProcess) {
    Pair pair;
    pair.close_end(1);
    const char byte = 'x';
    // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test program.
    EXPECT_EQ(platform::send(pair.end(0), &byte, 1), -1);
}
