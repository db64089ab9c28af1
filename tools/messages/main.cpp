// velmora-messages: the messages export over a device backup made elsewhere (for
// example by the phone maker's own software). The password comes from a file or
// standard input, never from the command line, where other users could read it.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "velmora/device_backup/device_backup.h"
#include "velmora/messages_export/messages_export.h"
#include "platform/environment.h"
#include "platform/terminal.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;
namespace mx = velmora::messages_export;
namespace db = velmora::device_backup;

namespace {

// Goes to standard output for --help and to standard error after a usage error.
const char* const USAGE =
    "Usage: velmora-messages BACKUP_FOLDER EXPORT_FOLDER [--password-file FILE]\n"
    "                        [--layout bundled|by_contact|by_type]\n"
    "\n"
    "Exports the messages of a device backup as HTML pages, an index page, messages.csv\n"
    "and the attachments.\n"
    "\n"
    "  BACKUP_FOLDER         the backup of one device (the folder holding Manifest.db)\n"
    "  EXPORT_FOLDER         where the export is written (created when missing)\n"
    "  --password-file FILE  password of an encrypted backup, first line of FILE; without\n"
    "                        it the password is read from standard input when needed\n"
    "  --layout LAYOUT       attachment folders: bundled, by_contact (default) or by_type\n"
    "  --help                this text\n";

// Returns 2, where fail returns 1, so a caller can tell a wrong command line from an export that
// failed. main returns either result directly.
int usage_error(const std::string& message) {
    std::cerr << "velmora-messages: " << message << "\n\n" << USAGE;
    return 2;
}

// The label this tool has always put before a failure's message.
std::string failure_label(const velmora::Failure& e) {
    using velmora::FailureKind;
    using velmora::FailureSource;
    // Only backup_file also looks at the kind, to tell a file absent from the backup from one that
    // could not be read. Sources without a case share the default label.
    switch (e.source()) {
        case FailureSource::system: return "OSError";
        case FailureSource::messages_db: return "DatabaseError";
        case FailureSource::crypto: return "CryptoError";
        case FailureSource::backup_file: return e.kind() == FailureKind::not_found ? "FileNotInBackup" : "BackupReadError";
        case FailureSource::device_backup: return "NotADeviceBackup";
        default: return "RuntimeError";
    }
}

int fail(const std::string& message) {
    std::cerr << "velmora-messages: " << message << "\n";
    return 1;
}

// Dropping one trailing carriage return lets a password file with CRLF line ends give the same
// password as one with LF. An empty or unreadable stream gives an empty string, which main
// refuses.
std::string first_line(std::istream& in) {
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::optional<std::string> password_file, layout;
    const std::vector<std::string> args = velmora::platform::program_arguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Takes both "--layout=by_type" and "--layout by_type". The second form advances i, so the
        // loop does not meet the value again as a positional argument. Nothing comes back when the
        // value is missing or when the name merely starts alike, as in "--layouts".
        auto value = [&](const std::string& name) -> std::optional<std::string> {
            if (arg.rfind(name + "=", 0) == 0) return arg.substr(name.size() + 1);
            if (arg == name && i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        } else if (arg.rfind("--password-file", 0) == 0) {
            // This prefix must be tested before the shorter "--password", which would match it
            // too. If the option is repeated, the last one counts.
            password_file = value("--password-file");
            if (!password_file) return usage_error("--password-file needs a file name");
        } else if (arg.rfind("--layout", 0) == 0) {
            layout = value("--layout");
            if (!layout || (*layout != "bundled" && *layout != "by_contact" && *layout != "by_type"))
                return usage_error("--layout takes bundled, by_contact or by_type");
        } else if (arg.rfind("--password", 0) == 0) {
            // The argument is not repeated in the message, since it may contain the password
            // itself.
            return usage_error("a password is never taken on the command line; use --password-file FILE or "
                               "standard input");
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            return usage_error("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return usage_error("expected BACKUP_FOLDER and EXPORT_FOLDER");
    fs::path backup_root = velmora::platform::utf8_path(positional[0]);
    fs::path export_dir = velmora::platform::utf8_path(positional[1]);

    // Probed before a password is asked for or the export folder is made, so a wrong folder costs
    // no prompt and leaves nothing behind.
    db::Probe probe = db::probe(backup_root);
    if (!probe.is_backup)
        return fail("not a device backup: " + backup_root.string() +
                    " (expected the folder of one device, holding Manifest.db)");

    // Stays empty for an unencrypted backup; a --password-file given with one is not even opened.
    std::string password;
    if (probe.encrypted) {
        if (password_file) {
            std::ifstream in(velmora::platform::utf8_path(*password_file), std::ios::binary);
            if (!in) return fail("cannot read the password file " + *password_file);
            password = first_line(in);
        } else {
            password = velmora::platform::read_secret_line("Backup password: ");
        }
        // Catches a blank first line as well as an empty answer at the prompt, before any export
        // work starts.
        if (password.empty()) return fail("this backup is encrypted: its password is needed");
    }

    std::error_code ec;
    // The return value is ignored because it is false for a folder that already exists; ec and the
    // folder test below decide instead.
    fs::create_directories(export_dir, ec);
    if (ec || !fs::is_directory(export_dir))
        return fail("cannot create the export folder " + export_dir.string() + ": " +
                    (ec ? ec.message() : "not a folder"));

    velmora::ProgressCallback progress = [](std::optional<double> pct, const std::string& message,
                                            const velmora::ProgressStats&) {
        if (message.empty()) return;
        // Six blanks, as wide as the percentage, keep messages aligned: 41.6 prints as "[ 42%]",
        // and a step without a percentage is indented by the same width.
        char prefix[16] = "      ";
        if (pct) std::snprintf(prefix, sizeof prefix, "[%3.0f%%]", *pct);
        // endl flushes each line, so progress shows at once even through a pipe.
        std::cout << prefix << " " << message << std::endl;
    };
    try {
        // layout stays unset when the option was not given, leaving the choice of default to the
        // export.
        mx::ExportResult r = mx::export_messages(backup_root, export_dir, password, progress, true, layout);
        // Picks the singular for exactly 1, so 0 reads "0 messages".
        auto count = [](std::int64_t n, const char* one, const char* many) {
            return std::to_string(n) + " " + (n == 1 ? one : many);
        };
        std::cout << "Exported " << count(r.messages, "message", "messages") << " in "
                  << count(r.conversations, "conversation", "conversations") << ", "
                  << count(r.media, "attachment file", "attachment files") << ".\n"
                  << "Index: " << r.index << "\nCSV:   " << r.csv << "\n";
        return 0;
    } catch (const velmora::Failure& e) {
        // The two expected failures get plain wording before the general form with its label;
        // tested later, they would never be reached.
        if (db::failed_with(e, db::BAD_PASSWORD)) return fail("wrong password for the encrypted backup " + backup_root.string());
        if (db::failed_with(e, db::NOT_A_BACKUP)) return fail(e.what());
        return fail(failure_label(e) + ": " + e.what());
    } catch (const fs::filesystem_error& e) {
        // filesystem_error derives from std::exception, so its handler has to come before the
        // general one to report the path.
        return fail("cannot write the export: " + e.path1().string() + ": " + e.code().message());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
