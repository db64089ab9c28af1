// The Linux deletion channel: our own helper program beside the application.
#include "platform/delete_channel.h"

#include "platform/desktop.h"

namespace velmora::platform {

std::vector<std::string> delete_channel_command(const std::filesystem::path&,
                                                const std::filesystem::path& names_file) {
    return {(program_dir() / "velmora-ptp-delete").string(), names_file.string()};
}

}  // namespace velmora::platform
