// Sign-in: the tool in authentication-only mode, its password prompt answered from
// memory and its two-factor prompt answered with the code the user types.
#include <mutex>
#include <thread>

#include "platform/failure.h"
#include "velmora/icloud/icloud.h"
#include "velmora/icloud/text.h"
#include "velmora/threads.h"

namespace velmora::icloud {
namespace {

namespace fs = std::filesystem;

// The latest sign-in of the process. `generation` tells a worker whether the record
// still belongs to its sign-in; a replaced sign-in's worker changes nothing.
struct Session {
    std::optional<std::string> email;
    std::optional<std::string> password;  // memory only, for the rest of the process
    std::shared_ptr<platform::ChildProcess> proc;
    std::deque<std::string> buffer;  // the last LINES_KEPT lines, for a failure's message
    bool mfa_needed = false;
    bool done = false;
    bool ok = false;
    std::string error;
    std::uint64_t generation = 0;
};

constexpr std::size_t LINES_KEPT = 6;

std::mutex _lock;
Session _session;

// Answers the tool's password prompt from memory: once per process, once per prompt
// (a prompt grows character by character). A second prompt means the password was
// refused; the input is then closed so the tool ends instead of waiting.
class PasswordAnswer {
public:
    explicit PasswordAnswer(std::string password) : password_(std::move(password)) {}

    // True when the unit was the password prompt (and has been answered).
    bool handle(platform::ChildProcess& proc, const OutputUnit& unit, const std::string& text) {
        if (!unit.prompt) {
            answered_line_ = false;
            return false;
        }
        if (!asks_for_password(text)) return false;
        if (answered_line_) return true;
        answered_line_ = true;
        try {
            if (writes_++ == 0 && !password_.empty()) proc.write_input(password_ + "\n");
            else proc.close_input();
        } catch (const Failure&) {
            // The tool ended meanwhile; its exit tells the rest.
        }
        return true;
    }

    bool refused() const { return writes_ > 1; }
    bool written() const { return writes_ > 0; }

private:
    std::string password_;
    bool answered_line_ = false;
    int writes_ = 0;
};

void _signin_reader(std::shared_ptr<platform::ChildProcess> proc, std::uint64_t generation, std::string password) {
    const std::string hidden = password;
    PasswordAnswer answer(std::move(password));
    bool confirmed = false;  // the tool said that it had signed in
    try {
        OutputReader reader(*proc);
        OutputUnit unit;
        bool tool_ended = false;
        while (true) {
            OutputReader::Got got = reader.next(unit, READ_WAIT);
            if (got == OutputReader::Got::end) break;
            // Ended (or killed by stop_signin) while something it left behind keeps its
            // output open: once what it wrote before its end has been read, nothing
            // more can come from the tool.
            if (got == OutputReader::Got::quiet) {
                if (tool_ended) break;
                tool_ended = !proc->running();
                continue;
            }
            std::string text = redact(rstrip(unit.text), hidden);
            if (answer.handle(*proc, unit, text)) continue;
            if (!unit.prompt && reports_signin_complete(text)) confirmed = true;
            bool mfa = asks_for_code(text);
            bool fail = reports_signin_failure(text);
            std::lock_guard lock(_lock);
            if (_session.generation != generation) continue;
            if (!unit.prompt) {
                _session.buffer.push_back(shortened(text));
                if (_session.buffer.size() > LINES_KEPT) _session.buffer.pop_front();
            }
            if (mfa) _session.mfa_needed = true;
            if (fail) _session.error = shortened(strip(text));
        }
        int code = proc->wait();
        std::lock_guard lock(_lock);
        if (_session.generation != generation) return;
        _session.done = true;
        if (_session.error.empty()) {
            if (answer.refused()) {
                _session.error = PASSWORD_REFUSED;
            } else if (code != 0) {
                for (auto line = _session.buffer.rbegin(); line != _session.buffer.rend(); ++line) {
                    if (!strip(*line).empty()) {
                        _session.error = *line;
                        break;
                    }
                }
                if (_session.error.empty()) _session.error = "exit code " + std::to_string(code);
            } else if (!confirmed) {
                _session.error = SIGNIN_UNFINISHED;
            }
        }
        _session.ok = _session.error.empty();
    } catch (const std::exception& e) {
        std::lock_guard lock(_lock);
        if (_session.generation != generation) return;
        _session.done = true;
        _session.error = e.what();
    }
}

}  // namespace

void start_signin(const std::string& email, const std::string& password) {
    stop_signin();
    std::uint64_t generation;
    {
        std::lock_guard lock(_lock);
        generation = ++_session.generation;
        _session.email = email;
        _session.password = password;
        _session.buffer.clear();
        _session.mfa_needed = false;
        _session.done = false;
        _session.ok = false;
        _session.error.clear();
    }
    // The password is asked for on the tool's console and written to its input,
    // never passed as an argument that every user of the machine could read.
    std::shared_ptr<platform::ChildProcess> proc =
        _popen({"--username", email, "--password-provider", "console", "--mfa-provider", "console",
                "--cookie-directory", COOKIE_DIR().string(), "--auth-only"},
               /*stdin_pipe=*/true);
    {
        std::lock_guard lock(_lock);
        _session.proc = proc;
    }
    start_daemon([proc, generation, password] { _signin_reader(proc, generation, password); });
}

bool submit_mfa(const std::string& code) {
    std::shared_ptr<platform::ChildProcess> proc;
    {
        std::lock_guard lock(_lock);
        proc = _session.proc;
        _session.mfa_needed = false;
    }
    if (!proc || !proc->running()) return false;
    try {
        proc->write_input(strip(code) + "\n");
        return true;
    } catch (const Failure&) {
        return false;
    }
}

Json signin_status() {
    std::lock_guard lock(_lock);
    Json status{{"mfa_needed", _session.mfa_needed},
                {"done", _session.done},
                {"ok", _session.ok},
                {"error", _clean(_session.error)}};
    if (_session.email) status["email"] = *_session.email;
    return status;
}

void stop_signin() {
    std::shared_ptr<platform::ChildProcess> proc;
    {
        std::lock_guard lock(_lock);
        proc = _session.proc;
    }
    if (proc && proc->running()) proc->kill();
}

bool has_session(const std::string& email) {
    std::error_code ec;
    fs::path cookies = COOKIE_DIR();
    if (email.empty() || !fs::is_directory(cookies, ec)) return false;
    std::string key = lower(email.substr(0, email.find('@')));
    // The tool names its files after the account with everything but letters, digits
    // and "_" left out ("first.last@x.com" gives "firstlastxcom"), so the local part
    // is looked for in that form too.
    std::string word_key;
    for (char c : key)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80) word_key += c;
    for (fs::directory_iterator it(cookies, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = lower(it->path().filename().string());
        if (name.find(key) != std::string::npos) return true;
        if (!word_key.empty() && name.find(word_key) != std::string::npos) return true;
    }
    return false;
}

std::optional<Credentials> _signin_credentials() {
    std::lock_guard lock(_lock);
    if (!_session.email || !_session.password || _session.password->empty()) return std::nullopt;
    return Credentials{*_session.email, *_session.password};
}

void reset_signin_for_tests() {
    stop_signin();
    std::lock_guard lock(_lock);
    std::uint64_t generation = _session.generation + 1;
    _session = Session{};
    _session.generation = generation;
}

}  // namespace velmora::icloud
