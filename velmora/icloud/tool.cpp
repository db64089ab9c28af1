// Finding, starting and reading the icloudpd tool.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/desktop.h"
#include "platform/failure.h"
#include "velmora/common.h"
#include "velmora/icloud/icloud.h"
#include "velmora/icloud/text.h"

namespace velmora::icloud {
namespace {

namespace fs = std::filesystem;

bool ends_with_code(const std::string& s) {
    if (s.size() < 4) return false;
    std::string tail = s.substr(s.size() - 4);
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == "code";
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The length a UTF-8 sequence starting with `lead` claims, 0 for a byte that
// cannot start one.
std::size_t claimed_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

fs::path COOKIE_DIR() { return common::APPDATA_DIR() / "icloud"; }

const std::regex& MFA_PATTERNS() {
    static const std::regex re("(enter.*(mfa|two.factor|verification).*code|mfa code)", std::regex::icase);
    return re;
}

const std::regex& FAIL_PATTERNS() {
    static const std::regex re(
        "(invalid (username|email)/password|failed to (log ?in|verify)|invalid password|unauthorized|"
        "authentication failed|invalid code|failed to verify two-factor)",
        std::regex::icase);
    return re;
}

const std::regex& _LOG_PREFIX() {
    static const std::regex re("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\s+\\w+\\s+");
    return re;
}

const std::regex& PASSWORD_PROMPT() {
    static const std::regex re("password( for [^:]*)?:$", std::regex::icase);
    return re;
}

std::string _exe() {
    // Linux places for what the Windows build carries: the tool's own folder beside
    // the program, the tool beside the program, a virtual environment's bin folder.
    fs::path app = platform::program_dir();
    const fs::path candidates[] = {app / "icloudpd" / "icloudpd", app / "icloudpd", app / "bin" / "icloudpd"};
    std::error_code ec;
    for (const auto& candidate : candidates)
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    return "icloudpd";
}

bool tool_available() {
    std::string exe = _exe();
    if (exe.find('/') != std::string::npos) return is_executable_file(exe);
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (is_executable_file(fs::path(dir.empty() ? "." : dir) / exe)) return true;
        start = end + 1;
    }
    return false;
}

std::unique_ptr<platform::ChildProcess> _popen(const std::vector<std::string>& args, bool stdin_pipe) {
    fs::path cookies = COOKIE_DIR();
    fs::create_directories(cookies);
    // The session it holds signs in to the account: owner-only, as the tool makes it.
    fs::permissions(cookies, fs::perms::owner_all, fs::perm_options::replace);

    std::vector<std::string> argv{_exe()};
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
        if (e.os_error() == ENOENT || e.os_error() == EACCES) throw Failure(TOOL_MISSING_KIND, TOOL_MISSING_MESSAGE, e.os_error());
        throw;
    }
}

bool OutputReader::fill() {
    char chunk[4096];
    std::size_t n = process_.read_output(chunk, sizeof chunk);
    if (n == 0) return false;
    bytes_.append(chunk, n);
    return true;
}

void OutputReader::take_char(char32_t c) {
    if (skip_lf_) {
        skip_lf_ = false;
        if (c == '\n') return;
    }
    if (c == '\n' || c == '\r') {
        ready_.push_back({std::move(line_), false});
        line_.clear();
        line_has_mfa_ = false;
        skip_lf_ = c == '\r';
        return;
    }
    append_utf8(line_, c);
    // Every match of MFA_PATTERNS ends in "code", and a match stays once the line
    // holds one: searching only then gives the same answer as searching each time.
    if (!line_has_mfa_ && ends_with_code(line_)) line_has_mfa_ = std::regex_search(line_, MFA_PATTERNS());
    std::string trimmed = rstrip(line_);
    if ((!trimmed.empty() && trimmed.back() == ':') || line_has_mfa_) ready_.push_back({line_, true});
}

std::optional<OutputUnit> OutputReader::next() {
    while (true) {
        if (ready_pos_ < ready_.size()) return std::move(ready_[ready_pos_++]);
        ready_.clear();
        ready_pos_ = 0;
        if (ended_) return std::nullopt;
        bool more = fill();
        std::size_t i = 0;
        while (i < bytes_.size()) {
            unsigned cp = static_cast<unsigned char>(bytes_[i]);
            std::size_t len = cp < 0x80 ? 1 : decode_utf8(bytes_, i, cp);
            if (len == 0) {
                std::size_t claimed = claimed_length(static_cast<unsigned char>(bytes_[i]));
                bool cut = claimed > 0 && bytes_.size() - i < claimed;
                for (std::size_t k = i + 1; cut && k < bytes_.size(); ++k)
                    cut = (static_cast<unsigned char>(bytes_[k]) & 0xC0) == 0x80;
                if (cut && more) break;  // the rest of the character is still to come
                cp = 0xFFFD;
                len = 1;
            }
            take_char(static_cast<char32_t>(cp));
            i += len;
        }
        bytes_.erase(0, i);
        if (!more) {
            ended_ = true;
            if (!line_.empty()) ready_.push_back({std::move(line_), false});
            line_.clear();
        }
    }
}

std::string _clean(const std::optional<std::string>& line) {
    std::string text = line.value_or("");
    // The tool's answer to a prompt continues the prompt's line (the typed code is not
    // echoed): the message is what follows the last log prefix in the text.
    static const std::regex prefix_anywhere("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\s+\\w+\\s+");
    std::smatch m;
    if (std::regex_search(text, m, _LOG_PREFIX())) {
        text = text.substr(m.length(0));
    } else {
        std::size_t cut = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), prefix_anywhere); it != std::sregex_iterator(); ++it)
            cut = static_cast<std::size_t>(it->position(0) + it->length(0));
        text = text.substr(cut);
    }
    text = strip(text);
    auto tail = text.find("', PyiCloud");
    if (tail != std::string::npos) text = text.substr(0, tail);
    auto first = text.find_first_not_of("('\"");
    text = first == std::string::npos ? std::string() : text.substr(first);
    return strip(text);
}

std::string redact(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8))
        text.replace(at, secret.size(), "********");
    return text;
}

}  // namespace velmora::icloud
