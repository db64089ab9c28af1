#pragma once
// Velmora's own AFC client (com.apple.afc): 40-byte little-endian packet headers
// ("CFA6LPAA", entire length, this length, packet number, operation), each request
// answered by a status, data or a file handle. Every answer is bounded before it is
// read; reads go straight into the caller's buffer, at most 4 MiB per request. A
// broken or garbled answer leaves the connection unusable, and every later call
// fails as a lost link.
//
// Threading: one mutex serialises the calls of one client, so a client may be shared.
#include <cstdint>
#include <memory>

#include "velmora/device/device_connection.h"
#include "velmora/device/device_services.h"

namespace velmora::device::detail {

enum class AfcLock : std::uint64_t {
    // Non-blocking (4) as other hosts ask: a busy lock answers "would block".
    exclusive = 2 | 4,
    unlock = 8 | 4,
};

class OwnAfcClient : public AfcClient {
public:
    explicit OwnAfcClient(DeviceConnection link);
    ~OwnAfcClient() override;

    std::vector<std::string> list(const std::string& path) override;
    FileStat stat(const std::string& path) override;
    std::optional<FileStat> entry_stat(const std::string& path) override;
    std::uint64_t open(const std::string& path, const std::string& mode) override;
    std::size_t read(std::uint64_t handle, char* buffer, std::size_t length) override;
    void close(std::uint64_t handle) override;
    void remove(const std::string& path) override;

    // The AFC status of a lock request on an open file (0 on success, 19 when
    // another host holds it); a lost link throws.
    int lock(std::uint64_t handle, AfcLock operation);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace velmora::device::detail
