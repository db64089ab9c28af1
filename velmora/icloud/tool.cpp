// Finding, starting and reading the icloudpd tool.
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "velmora/common.h"
#include "velmora/icloud/icloud.h"
#include "velmora/icloud/text.h"
#include "platform/utf8_path.h"

namespace velmora::icloud {
namespace {

namespace fs = std::filesystem;

bool on_search_path(const std::string& name) { return platform::find_program(name).has_value(); }

}  // namespace

fs::path cookie_dir() { return common::appdata_dir() / "icloud"; }

std::string icloudpd_program() {
    // The tool's own folder beside the program, the tool beside the program, a
    // virtual environment's bin folder.
    fs::path app = platform::program_dir();
    const fs::path file = platform::utf8_path(platform::program_file_name("icloudpd"));
    const fs::path candidates[] = {app / "icloudpd" / file, app / file, app / "bin" / file};
    std::error_code ec;
    for (const auto& candidate : candidates)
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    if (on_search_path("icloudpd")) return "icloudpd";
    // Where pipx and "pip install --user" put it: a desktop session that began before
    // the install has no such folder on its search path yet.
    fs::path user_tool = platform::home_dir() / ".local" / "bin" / file;
    if (platform::is_program(user_tool)) return user_tool.string();
    return "icloudpd";
}

bool tool_available() {
    std::string exe = icloudpd_program();
    if (platform::utf8_path(exe).has_parent_path()) return platform::is_program(platform::utf8_path(exe));
    return on_search_path(exe);
}

std::unique_ptr<platform::ChildProcess> start_tool(const std::vector<std::string>& args, bool stdin_pipe) {
    fs::path cookies = cookie_dir();
    fs::create_directories(cookies);
    // The session it holds signs in to the account: owner-only, as the tool makes it.
    fs::permissions(cookies, fs::perms::owner_all, fs::perm_options::replace);

    std::vector<std::string> argv{icloudpd_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ProcessOptions options;
    options.input = stdin_pipe ? platform::Stdio::pipe : platform::Stdio::null;
    options.output = platform::Stdio::pipe;
    options.merge_errors = true;
    // No controlling terminal: the tool's password prompt then reads our pipe
    // instead of opening the user's terminal.
    options.new_session = true;
    try {
        return platform::ChildProcess::start(argv, options);
    } catch (const Failure& e) {
        const OsCondition why = os_condition(e.os_error());
        if (why == OsCondition::not_found || why == OsCondition::access_denied)
            throw Failure(FailureSource::helper, TOOL_MISSING_KIND, TOOL_MISSING_MESSAGE, e.os_error());
        throw;
    }
}

namespace {

// The longest line so far that can pass for a prompt. The tool's prompts are short
// (an account name at most); a longer line is output, however it ends.
constexpr std::size_t PROMPT_MAX = 1024;

bool looks_like_prompt(std::string_view text) {
    if (text.size() > PROMPT_MAX) return false;
    auto end = text.find_last_not_of(WHITESPACE);
    return (end != std::string_view::npos && text[end] == ':') || asks_for_code(text);
}

// The prompt a whole line starts with: the line up to its first colon when that asks
// for the password or a code. A tool whose input is empty does not wait at its prompt
// (it fails at once, on the same line), yet the prompt says what it needed.
std::string_view prompt_at_start(std::string_view line) {
    std::size_t colon = line.substr(0, PROMPT_MAX).find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view head = line.substr(0, colon + 1);
    return asks_for_password(head) || asks_for_code(head) ? head : std::string_view();
}

}  // namespace

OutputReader::Got OutputReader::next(OutputUnit& unit, std::chrono::milliseconds wait) {
    if (lines_.empty() && !ended_) {
        std::string raw;
        switch (process_.read_line_for(raw, wait)) {
            case platform::LineRead::line: {
                // CR ends a line too (CR LF once).
                std::string_view rest = raw;
                while (true) {
                    std::size_t cr = rest.find('\r');
                    std::string_view line = rest.substr(0, cr);
                    // A prompt shown while the tool waited is not shown again.
                    std::string_view prompt = prompt_shown_ == 0 ? prompt_at_start(line) : std::string_view();
                    if (!prompt.empty()) lines_.push_back({valid_utf8(prompt), true});
                    if (cr == std::string_view::npos) {
                        if (!line.empty() || rest.size() == raw.size()) lines_.push_back({valid_utf8(line), false});
                        break;
                    }
                    lines_.push_back({valid_utf8(line), false});
                    rest = rest.substr(cr + 1);
                }
                prompt_shown_ = 0;
                break;
            }
            case platform::LineRead::end:
                ended_ = true;
                break;
            case platform::LineRead::timeout: {
                // Nothing more for now: a line that stopped at a prompt waits for its answer.
                std::string_view pending = process_.pending_line();
                if (pending.size() == prompt_shown_) return Got::quiet;
                std::size_t cr = pending.rfind('\r');
                std::string_view last = cr == std::string_view::npos ? pending : pending.substr(cr + 1);
                if (!looks_like_prompt(last)) return Got::quiet;
                prompt_shown_ = pending.size();
                unit = {valid_utf8(last), true};
                return Got::unit;
            }
        }
    }
    if (lines_.empty()) return ended_ ? Got::end : Got::quiet;
    unit = std::move(lines_.front());
    lines_.pop_front();
    return Got::unit;
}

std::optional<OutputUnit> OutputReader::next() {
    OutputUnit unit;
    while (true) {
        switch (next(unit, std::chrono::milliseconds(100))) {
            case Got::unit: return unit;
            case Got::end: return std::nullopt;
            case Got::quiet: break;
        }
    }
}

std::string clean_tool_line(const std::optional<std::string>& line) {
    // The tool's answer to a prompt continues the prompt's line (the typed code is not
    // echoed): the message is what follows the last log prefix in the text.
    std::string text = strip(std::string(log_message(line.value_or(""))));
    auto tail = text.find("', PyiCloud");
    if (tail != std::string::npos) text = text.substr(0, tail);
    auto first = text.find_first_not_of("('\"");
    text = first == std::string::npos ? std::string() : text.substr(first);
    return strip(text);
}

std::string redact(std::string text, const std::string& secret) {
    if (secret.empty() || text.find(secret) == std::string::npos) return text;
    // Built anew in one pass: a line full of the secret costs its length, once.
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
        out.append(text, from, at - from);
        out += "********";
        from = at + secret.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

}  // namespace velmora::icloud
