// The download run: the tool with the stored session, its output read line by line
// into counts, percentages and activity-log reports.
#include "platform/failure.h"
#include "velmora/errors.h"
#include "velmora/icloud/icloud.h"
#include "velmora/icloud/text.h"

namespace velmora::icloud {
namespace {

// The count line: "Downloading 5 original photos and videos to /x ...", or "the
// first" when the tool announces one item.
std::optional<std::int64_t> announced_count(const std::string& low) {
    static const std::regex count("downloading (\\d+) ");
    std::smatch m;
    if (std::regex_search(low, m, count)) {
        try {
            return std::stoll(m[1].str());
        } catch (const std::exception&) {
            return std::nullopt;  // a number too long to be a count
        }
    }
    if (low.find("downloading the first ") != std::string::npos) return 1;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> download_args(const std::string& email, const std::string& dest_dir, bool delete_after,
                                       bool flatten, std::int64_t recent, bool password_known) {
    std::vector<std::string> args{"--username",  email,      "--cookie-directory", COOKIE_DIR().string(),
                                  "--directory", dest_dir,   "--mfa-provider",     "console"};
    if (password_known) {
        args.push_back("--password-provider");
        args.push_back("console");
    }
    if (flatten) {
        args.push_back("--folder-structure");
        args.push_back("none");
    }
    if (recent != 0) {
        args.push_back("--recent");
        args.push_back(std::to_string(recent));
    }
    if (delete_after) args.push_back("--delete-after-download");
    return args;
}

DownloadResult run_backup(const std::string& email, const std::string& dest_dir, bool delete_after, bool flatten,
                          const ProgressCallback& progress, const StopPredicate& should_stop, std::int64_t recent) {
    std::string password;
    if (auto credentials = _signin_credentials(); credentials && credentials->email == email)
        password = credentials->password;
    bool password_known = !password.empty();

    // With the password known the tool may ask for it on its console (a session it
    // has to renew); it then reads it from the pipe. Otherwise its input is empty.
    auto proc = _popen(download_args(email, dest_dir, delete_after, flatten, recent, password_known), password_known);

    DownloadResult result;
    std::int64_t total = 0;
    bool prompt_answered = false;  // the password prompt on the current line
    bool password_sent = false;
    auto expired = [&] {
        proc->kill();
        result.ok = false;
        result.code = -1;
        result.error = SESSION_EXPIRED;
        return result;
    };

    OutputReader reader(*proc);
    while (auto unit = reader.next()) {
        if (should_stop()) {
            proc->kill();
            throw InterruptedError();
        }
        std::string text = redact(rstrip(unit->text), password);
        if (!unit->prompt) prompt_answered = false;
        if (text.empty()) continue;
        std::string low = lower(text);

        if (unit->prompt) {
            if (std::regex_search(text, MFA_PATTERNS())) return expired();
            if (std::regex_search(text, PASSWORD_PROMPT()) && !prompt_answered) {
                prompt_answered = true;
                // Asked again, or asked without a password to give: the session
                // cannot be renewed here, only by a new sign-in.
                if (password_sent || !password_known) return expired();
                password_sent = true;
                try {
                    proc->write_input(password + "\n");
                } catch (const Failure&) {
                    // The tool ended meanwhile; its exit code tells the rest.
                }
            }
            continue;
        }

        if (total == 0) {
            if (auto count = announced_count(low)) {
                total = *count;
                ProgressStats stats;
                stats.found = total;
                progress(std::nullopt, "iCloud: " + std::to_string(total) + " items to download", stats);
                continue;
            }
        }
        if (low.find("downloading ") != std::string::npos && low.find("://") == std::string::npos) {
            ++result.downloaded;
            std::optional<double> pct;
            if (total > 0)
                pct = static_cast<double>(result.downloaded) / static_cast<double>(total) * (delete_after ? 90.0 : 100.0);
            ProgressStats stats;
            stats.kind = "copy";
            stats.items_done = result.downloaded;
            stats.items_total = total;
            stats.found = total;
            progress(pct, "iCloud: downloading " + after_last(after_last(text, '\\'), '/'), stats);
            continue;
        }
        if (low.find("deleted ") != std::string::npos && low.find("recently deleted") == std::string::npos) {
            ++result.deleted;
            std::string name = text;
            if (auto at = text.find("Deleted "); at != std::string::npos) name = text.substr(at + 8);
            for (auto at = name.find(" in iCloud"); at != std::string::npos; at = name.find(" in iCloud"))
                name.erase(at, 10);
            name = after_last(strip(name), '\\');
            progress(std::nullopt, "iCloud: moved to Recently Deleted: " + name, with_kind("trash"));
            continue;
        }
        if (low.find("already exists") != std::string::npos || low.find("already downloaded") != std::string::npos) {
            ++result.skipped;
            continue;
        }
        if (std::regex_search(text, FAIL_PATTERNS()) || low.find("error") != std::string::npos) {
            progress(std::nullopt, "iCloud: " + strip(text), ProgressStats{});
            continue;
        }
    }
    result.code = proc->wait();
    result.ok = result.code == 0;
    return result;
}

}  // namespace velmora::icloud
