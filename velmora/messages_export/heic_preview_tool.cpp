// Previews made by velmora-heic-preview: the photo goes to the tool's input, the
// JPEG comes back on its output, and the tool's run is bounded in time, memory and
// output. The tool's error output is dropped: decoder messages mean nothing to a user.
#include <system_error>

#include "platform/desktop.h"
#include "platform/process.h"
#include "velmora/messages_export/heic_preview.h"

namespace velmora::messages_export::detail {

namespace {

// One whole JPEG: start-of-image first, end-of-image last.
bool looks_like_jpeg(std::string_view bytes) {
    return bytes.size() >= 4 && bytes.substr(0, 3) == "\xFF\xD8\xFF" && bytes.substr(bytes.size() - 2) == "\xFF\xD9";
}

}  // namespace

std::optional<std::filesystem::path> find_preview_tool() {
    std::filesystem::path tool = platform::program_dir() / PREVIEW_TOOL;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(tool, ec)) return std::nullopt;
    return tool;
}

std::optional<std::string> preview_in_child(const std::filesystem::path& tool, std::string_view heif,
                                            const PreviewLimits& limits) {
    platform::ProcessOptions options;
    options.input = platform::Stdio::pipe;
    options.output = platform::Stdio::pipe;
    options.merge_errors = false;
    // A session of its own: a kill at a limit ends anything the tool started too.
    options.new_session = true;
    options.address_space_limit = limits.address_space;
    auto child = platform::ChildProcess::start({tool.string()}, options);
    platform::Exchanged run = child->exchange(heif, limits.output, limits.time);
    if (run.exit_code != 0 || !looks_like_jpeg(run.output)) return std::nullopt;
    return std::move(run.output);
}

}  // namespace velmora::messages_export::detail
