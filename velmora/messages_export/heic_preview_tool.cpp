// Which attachments get previews, and the previews made by velmora-heic-preview
// (tools/heic-preview, which holds the decoder): the photo goes to the tool's input, the
// JPEG comes back on its output, and the tool's run is bounded in time, memory and
// output. The tool's error output is dropped: decoder messages mean nothing to a user.
#include <system_error>

#include "platform/desktop.h"
#include "platform/process.h"
#include "velmora/messages_export/heic_preview.h"

namespace velmora::messages_export::detail {

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One whole JPEG: start-of-image first, end-of-image last.
bool looks_like_jpeg(std::string_view bytes) {
    return bytes.size() >= 4 && bytes.substr(0, 3) == "\xFF\xD8\xFF" && bytes.substr(bytes.size() - 2) == "\xFF\xD9";
}

}  // namespace

bool is_heic(std::string_view file_name, const std::optional<std::string>& mime_type) {
    if (mime_type) {
        std::string mime = lower_ascii(*mime_type);
        if (mime == "image/heic" || mime == "image/heif" || mime == "image/heic-sequence" ||
            mime == "image/heif-sequence")
            return true;
        if (!mime.empty() && mime != "application/octet-stream") return false;
    }
    std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext = lower_ascii(file_name.substr(dot + 1));
    return ext == "heic" || ext == "heif" || ext == "hif";
}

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
