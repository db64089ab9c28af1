// The download run: the tool with the stored session, its output read line by line
// into counts, percentages and activity-log reports.
#include <algorithm>

#include "platform/failure.h"
#include "velmora/errors.h"
#include "velmora/icloud/icloud.h"
#include "velmora/icloud/text.h"

namespace velmora::icloud {
namespace {

// `text` without any of the occurrences of `part` in it, in one pass.
std::string without(const std::string& text, const std::string& part) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, from)) {
        out.append(text, from, at - from);
        from = at + part.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

}  // namespace

std::vector<std::string> download_args(const std::string& email, const std::string& dest_dir, bool delete_after,
                                       bool flatten, std::int64_t recent, bool password_known) {
    std::vector<std::string> args{"--username",  email,      "--cookie-directory", cookie_dir().string(),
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
    if (auto credentials = signin_credentials(); credentials && credentials->email == email)
        password = credentials->password;
    bool password_known = !password.empty();

    // With the password known the tool may ask for it on its console (a session it
    // has to renew); it then reads it from the pipe. Otherwise its input is empty.
    auto proc = start_tool(download_args(email, dest_dir, delete_after, flatten, recent, password_known), password_known);

    DownloadResult result;
    std::int64_t total = 0;
    bool prompt_answered = false;  // the password prompt on the current line
    bool password_sent = false;
    bool complete = false;  // the tool said that everything was downloaded
    std::string refusal;    // the tool's words when the account refused it
    auto expired = [&] {
        proc->kill();
        result.ok = false;
        result.code = -1;
        result.error = SESSION_EXPIRED;
        return result;
    };
    auto stop_if_asked = [&] {
        if (!should_stop()) return;
        proc->kill();
        throw InterruptedError();
    };

    OutputReader reader(*proc);
    OutputUnit unit;
    bool tool_ended = false;
    while (true) {
        stop_if_asked();
        OutputReader::Got got = reader.next(unit, READ_WAIT);
        if (got == OutputReader::Got::end) break;
        // Ended while something it left behind keeps its output open: once what it
        // wrote before its end has been read, nothing more can come from the tool.
        if (got == OutputReader::Got::quiet) {
            if (tool_ended) break;
            tool_ended = !proc->running();
            continue;
        }
        std::string text = redact(rstrip(unit.text), password);
        if (!unit.prompt) prompt_answered = false;
        if (text.empty()) continue;
        std::string low = lower(text);

        if (unit.prompt) {
            if (asks_for_code(text)) return expired();
            if (asks_for_password(text) && !prompt_answered) {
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

        if (reports_download_complete(text)) {
            complete = true;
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
            stats.icon = LogIcon::copy;
            stats.items_done = result.downloaded;
            stats.items_total = total;
            stats.found = total;
            progress(pct, "iCloud: downloading " + shortened(after_last(after_last(text, '\\'), '/')), stats);
            continue;
        }
        if (low.find("deleted ") != std::string::npos && low.find("recently deleted") == std::string::npos) {
            ++result.deleted;
            std::string name = text;
            if (auto at = text.find("Deleted "); at != std::string::npos) name = text.substr(at + 8);
            name = after_last(strip(without(name, " in iCloud")), '\\');
            progress(std::nullopt, "iCloud: moved to Recently Deleted: " + shortened(name), with_icon(LogIcon::trash));
            continue;
        }
        if (low.find("already exists") != std::string::npos || low.find("already downloaded") != std::string::npos) {
            ++result.skipped;
            continue;
        }
        bool item_failed = reports_item_failure(text);
        if (item_failed) {
            ++result.failed;
            if (result.failures.size() < FAILURES_LISTED) result.failures.push_back(shortened(clean_tool_line(text)));
        }
        bool refused = reports_signin_failure(text);
        if (refused && refusal.empty()) refusal = shortened(clean_tool_line(text));
        if (refused || item_failed || low.find("error") != std::string::npos) {
            progress(std::nullopt, "iCloud: " + shortened(strip(text), 1000),
                     with_icon(refused || item_failed ? LogIcon::warn : LogIcon::info));
            continue;
        }
    }
    // The output has ended; the tool may still be running, and Stop still counts.
    while (!proc->wait_for(READ_WAIT)) stop_if_asked();
    result.code = proc->wait();
    // A file the tool gave up on was counted when it began.
    result.downloaded = std::max<std::int64_t>(0, result.downloaded - result.failed);
    if (!refusal.empty()) {
        result.error = "iCloud refused the sign-in (" + refusal +
                       "). Sign in again in the iCloud block of the page, then try again.";
    } else if (result.code == 0 && !complete) {
        result.error = DOWNLOAD_UNFINISHED;
    }
    result.ok = result.code == 0 && result.error.empty();
    return result;
}

}  // namespace velmora::icloud
