// A stand-in for the icloudpd tool in tests: the same options, log lines, prompts
// (without line breaks), failure lines and exit codes as the real tool, over an
// "account" described by the JSON file named in FAKE_ICLOUDPD_ACCOUNT:
//   email, password          the account
//   mfa_code                 a two-factor code is asked for at sign-in when set
//   library                  folder of the account's photos (newest = latest mtime)
//   deleted                  folder that plays Recently Deleted
//   session_expires_after    during a download, after this many items the session
//                            is refused: password prompt (console provider), then
//                            the two-factor prompt
//   hold_after               after this many items the tool waits until killed
//   args_log                 each start appends its arguments as one JSON line
//   exit_code                a download ends with this code after a failure line
//   failed_items             names the download gives up on (the tool's error line,
//                            then on with the next item)
// and hostile behaviours, for the engine's limits:
//   noise                    [{"text", "times", "end"}]: written first, each text
//                            `times` times and then `end` (default a line break)
//   quit_at_once             {"say", "code"}: says that line (none when empty) and
//                            exits with that code before doing anything else
//   silent_hold              says nothing and waits until killed
//   leave_behind             a file: a program in a session of its own keeps the
//                            output open for 10 minutes, its id written to the file
//   password_twice           at sign-in, asks for the password again after the
//                            answer and then, whatever comes, claims success (exit 0)
// The session is two files in --cookie-directory named after the account, as the
// real tool names them. Whenever the tool holds the password it checks that no
// process's command line shows it (exit 97 when one does).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Options {
    std::vector<std::string> password_providers;
    std::string mfa_provider = "console";
    std::string username;
    std::optional<std::string> password;
    std::string cookie_directory = "~/.pyicloud";
    std::optional<std::string> directory;
    bool auth_only = false;
    std::optional<long> recent;
    std::string folder_structure = "{:%Y/%m/%d}";
    bool delete_after_download = false;
};

json account;

void log(const char* level, const std::string& message) {
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::printf("%s %-8s %s\n", stamp, level, message.c_str());
    std::fflush(stdout);
}

std::string truncate_middle(const std::string& s, std::size_t length) {
    if (s.size() <= length) return s;
    std::size_t end_length = std::max<std::size_t>(length / 2 - 2, 1);
    std::size_t start_length = length - (length / 2 - 2) - 4;
    return s.substr(0, start_length) + "..." + s.substr(s.size() - end_length);
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string strip(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

[[noreturn]] void eof_error() {
    std::fprintf(stderr,
                 "Traceback (most recent call last):\n  File \"/usr/bin/icloudpd\", line 8, in <module>\n"
                 "    sys.exit(main())\nEOFError: EOF when reading a line\n");
    std::exit(1);
}

// input(): the prompt on standard output without a line break, one line read.
std::string prompt_line(const std::string& prompt, FILE* out = stdout) {
    std::fputs(prompt.c_str(), out);
    std::fflush(out);
    std::string line;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF && line.empty()) eof_error();
    return line;
}

void check_no_process_shows_password() {
    std::string password = account.value("password", "");
    if (password.empty()) return;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        if (!in) continue;
        std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        if (cmdline.find(password) != std::string::npos) {
            std::printf("FAKE: the password is visible in the command line of process %s\n",
                        entry.path().filename().c_str());
            std::fflush(stdout);
            std::exit(97);
        }
    }
}

std::string account_file_name(const std::string& apple_id) {
    std::string out;
    for (char c : apple_id)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') out += c;
    return out;
}

fs::path expand(const std::string& p) {
    if (p.rfind("~/", 0) == 0 && std::getenv("HOME")) return fs::path(std::getenv("HOME")) / p.substr(2);
    return p;
}

// The password providers in order; a provider that yields a password ends the search.
std::optional<std::string> ask_password(const Options& o) {
    std::vector<std::string> providers = o.password_providers;
    if (providers.empty()) providers = {"parameter", "keyring", "console"};
    for (const auto& p : providers) {
        if (p == "parameter" && o.password) return o.password;
        if (p == "console") {
            // getpass without a terminal: the warnings and the prompt on standard error.
            std::fprintf(stderr,
                         "/usr/lib/python3.11/getpass.py:91: GetPassWarning: Can not control echo on the terminal.\n"
                         "  passwd = fallback_getpass(prompt, stream)\n"
                         "Warning: Password input may be echoed.\n");
            std::string password = prompt_line("iCloud Password for " + o.username + ":", stderr);
            std::fputs("\n", stderr);
            std::fflush(stderr);
            return password;
        }
    }
    return std::nullopt;
}

void ask_two_factor_code() {
    log("INFO", "Two-factor authentication is required (2fa)");
    std::string code;
    while (true) {
        code = strip(prompt_line("Please enter two-factor authentication code: "));
        if (code.size() == 6 && std::all_of(code.begin(), code.end(), ::isdigit)) break;
        std::printf("Invalid code, should be six digits. Try again\n");
        std::fflush(stdout);
    }
    if (code != account.value("mfa_code", "")) {
        log("INFO", "Failed to verify two-factor authentication code");
        std::exit(1);
    }
    log("INFO",
        "Great, you're all set up. The script can now be run without user interaction until 2FA expires.\n"
        "You can set up email notifications for when the two-factor authentication expires.\n"
        "(Use --help to view information about SMTP options.)");
}

void check_password(const Options& o) {
    auto password = ask_password(o);
    if (!password || password->empty()) {
        log("DEBUG", "Password Provider did not give any data");
        log("INFO", "('Invalid email/password combination.', PyiCloudAPIResponseException('Missing password'))");
        std::exit(1);
    }
    check_no_process_shows_password();
    if (account.value("password_twice", false)) {
        // Asks again; an end of input is no reason to fail here.
        std::fputs(("iCloud Password for " + o.username + ":").c_str(), stderr);
        std::fflush(stderr);
        for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) {
        }
        log("INFO", "Authentication completed successfully");
        std::exit(0);
    }
    if (*password != account.value("password", "")) {
        log("INFO",
            "('Invalid email/password combination.', PyiCloudAPIResponseException('Unauthorized (-20101)'))");
        std::exit(1);
    }
}

void authenticate(const Options& o) {
    log("DEBUG", "Authenticating...");
    fs::path cookies = expand(o.cookie_directory);
    fs::create_directories(cookies);
    fs::path session = cookies / (account_file_name(o.username) + ".session");
    log("DEBUG", "Using session file " + session.string());
    bool valid = false;
    if (fs::exists(session)) {
        std::ifstream in(session);
        json data = json::parse(in, nullptr, false);
        valid = data.is_object() && data.value("session_token", "") == "token-" + account.value("email", "") &&
                !account.value("session_expired", false);
        log("DEBUG", "Checking session token validity");
        if (!valid) log("DEBUG", "Invalid authentication token, will log in from scratch.");
    }
    if (!valid) {
        if (lower(o.username) != lower(account.value("email", ""))) {
            ask_password(o);
            log("INFO", "('Invalid email/password combination.', PyiCloudAPIResponseException('Unknown account'))");
            std::exit(1);
        }
        check_password(o);
        if (account.contains("mfa_code") && !account["mfa_code"].is_null()) ask_two_factor_code();
        std::ofstream(cookies / account_file_name(o.username)) << "#LWP-Cookies-2.0\n";
        std::ofstream(session) << json{{"session_token", "token-" + account.value("email", "")}}.dump();
    }
    log("INFO", "Authentication completed successfully");
}

struct Item {
    fs::path file;
    fs::file_time_type time;
};

std::vector<Item> library_items() {
    std::vector<Item> items;
    fs::path library = account.value("library", "");
    if (library.empty() || !fs::is_directory(library)) return items;
    for (const auto& e : fs::directory_iterator(library))
        if (e.is_regular_file()) items.push_back({e.path(), e.last_write_time()});
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.time != b.time ? a.time > b.time : a.file.filename() > b.file.filename();
    });
    return items;
}

std::string date_folder(fs::file_time_type t) {
    auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
    std::time_t tt = std::chrono::system_clock::to_time_t(sys);
    char text[16];
    std::strftime(text, sizeof text, "%Y/%m/%d", std::localtime(&tt));
    return text;
}

int download(const Options& o) {
    fs::path directory = *o.directory;
    log("DEBUG", "Looking up all photos and videos...");
    auto items = library_items();
    std::size_t count = items.size();
    if (o.recent) count = std::min<std::size_t>(count, static_cast<std::size_t>(*o.recent));
    std::string count_text = count == 1 ? "the first" : std::to_string(o.recent ? *o.recent : count);
    log("INFO", "Downloading " + count_text + " original " + (count == 1 ? "photo or video" : "photos and videos") +
                    " to " + directory.string() + " ...");
    long expires_after = account.value("session_expires_after", -1L);
    long hold_after = account.value("hold_after", -1L);
    for (std::size_t i = 0; i < count; ++i) {
        if (static_cast<long>(i) == expires_after) {
            log("ERROR", "Session error, re-authenticating...");
            check_password(o);
            ask_two_factor_code();
        }
        const Item& item = items[i];
        std::string name = item.file.filename().string();
        fs::path folder = lower(o.folder_structure) == "none" ? directory : directory / date_folder(item.time);
        fs::path target = folder / name;
        std::error_code ec;
        const json failed = account.value("failed_items", json::array());
        if (std::find(failed.begin(), failed.end(), name) != failed.end()) {
            log("DEBUG", "Downloading " + truncate_middle(target.string(), 96) + "...");
            log("ERROR", "Could not download " + name + ". Please try again later.");
        } else if (fs::exists(target) && fs::file_size(target, ec) == fs::file_size(item.file)) {
            log("DEBUG", truncate_middle(target.string(), 96) + " already exists");
        } else {
            log("DEBUG", "Downloading " + truncate_middle(target.string(), 96) + "...");
            fs::create_directories(folder);
            fs::path part = folder / (name + ".part");
            fs::copy_file(item.file, part, fs::copy_options::overwrite_existing);
            fs::last_write_time(part, item.time);
            fs::rename(part, target);
            log("INFO", "Downloaded " + truncate_middle(target.string(), 96));
            if (o.delete_after_download) {
                log("DEBUG", "Deleting " + name + " in iCloud...");
                fs::path deleted = account.value("deleted", "");
                if (!deleted.empty()) {
                    fs::create_directories(deleted);
                    fs::rename(item.file, deleted / name);
                }
                log("INFO", "Deleted " + name + " in iCloud");
            }
        }
        if (static_cast<long>(i) + 1 == hold_after) {
            while (true) pause();
        }
    }
    if (int code = account.value("exit_code", 0); code != 0) {
        log("ERROR", "Could not download IMG_0000.JPG. Please try again later.");
        return code;
    }
    log("INFO", "All photos and videos have been downloaded");
    return 0;
}

// The hostile behaviours that come before anything the real tool does.
void hostile_start() {
    if (account.contains("leave_behind")) {
        std::string pid_file = account["leave_behind"].get<std::string>();
        if (fork() == 0) {
            setsid();
            std::ofstream(pid_file) << getpid();
            sleep(600);
            std::_Exit(0);
        }
        while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) usleep(1000);
    }
    for (const auto& noise : account.value("noise", json::array())) {
        std::string text = noise.value("text", "");
        for (long n = noise.value("times", 1L); n > 0; --n) std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputs(noise.value("end", "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    if (account.contains("quit_at_once")) {
        const json& quit = account["quit_at_once"];
        if (std::string say = quit.value("say", ""); !say.empty()) log("INFO", say);
        std::exit(quit.value("code", 0));
    }
    if (account.value("silent_hold", false)) {
        while (true) pause();
    }
}

int parse(int argc, char** argv, Options& o) {
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) {
            std::printf("argument %s: expected one argument\n", argv[i]);
            std::exit(2);
        }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--password-provider") o.password_providers.push_back(lower(value(i)));
        else if (a == "--mfa-provider") o.mfa_provider = lower(value(i));
        else if (a == "--log-level") value(i);
        else if (a == "-u" || a == "--username") o.username = lower(value(i));
        else if (a == "-p" || a == "--password") o.password = value(i);
        else if (a == "--cookie-directory") o.cookie_directory = value(i);
        else if (a == "-d" || a == "--directory") o.directory = value(i);
        else if (a == "--auth-only") o.auth_only = true;
        else if (a == "--recent") o.recent = std::stol(value(i));
        else if (a == "--folder-structure") o.folder_structure = value(i);
        else if (a == "--delete-after-download") o.delete_after_download = true;
        else {
            std::printf("unrecognized arguments: %s\n", a.c_str());
            return 2;
        }
    }
    if (!o.auth_only && !o.directory) {
        std::printf("--auth-only, --directory, --list-libraries, or --list-albums are required for each configuration\n");
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* account_file = std::getenv("FAKE_ICLOUDPD_ACCOUNT");
    if (account_file) {
        std::ifstream in(account_file);
        account = json::parse(in, nullptr, false);
    }
    if (!account.is_object()) account = json::object();
    if (account.contains("args_log")) {
        std::ofstream out(account["args_log"].get<std::string>(), std::ios::app);
        out << json(std::vector<std::string>(argv + 1, argv + argc)).dump() << "\n";
    }
    check_no_process_shows_password();
    hostile_start();
    Options o;
    if (int rc = parse(argc, argv, o); rc != 0) return rc;
    authenticate(o);
    if (o.auth_only) return 0;
    return download(o);
}
