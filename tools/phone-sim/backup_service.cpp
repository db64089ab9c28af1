// The backup service (com.apple.mobilebackup2), the phone's side. After the
// DeviceLink version exchange and Hello, a Backup request makes the phone drive
// the host: it asks for the previous backup's Status.plist, Manifest.plist and
// Manifest.db, lists the UDID folder and creates the hashed folders it needs,
// uploads the files that changed (all of them for a full backup), then Manifest.db
// and Manifest.plist, removes what is gone, and uploads Status.plist last, so a
// backup cut short leaves the previous Status.plist and manifest in place. It ends
// with ["DLMessageProcessMessage", {ErrorCode, ErrorDescription}].
// A phone with a backup script plays its steps instead (backup_script.h); its
// "stage" steps run the stages of this same backup.
// One thread per connection.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "velmora/device_backup/device_backup.h"
#include "tools/phone-sim/backup_script.h"
#include "tools/phone-sim/backup_snapshot.h"
#include "tools/phone-sim/device_link.h"
#include "tools/phone-sim/services.h"

namespace velmora::phonesim {
namespace {

namespace fs = std::filesystem;
using velmora::device_backup::PrivateTempFile;

constexpr std::int64_t kMacEpoch = 978307200;  // 2001-01-01, the epoch of property-list dates
// The limit is tested before a file is added, so a batch can exceed it by its last file: with
// three files of 20 MiB the first batch takes two (20 is still below 32) and sends 40 MiB, and the
// third goes alone.
constexpr std::uint64_t kBatchBytes = 32ULL << 20;
constexpr std::size_t kBatchFiles = 500;
constexpr std::uint64_t kGenericError = 1;
constexpr std::uint64_t kNoSpaceError = 105;
constexpr std::int64_t kHostNoSpace = -15;  // the device error code hosts send for ENOSPC

// The backup cannot go on: the phone ends it with this error code and text.
struct BackupFailed {
    // Sent to the host as ErrorCode in the final message, with text as its ErrorDescription.
    std::uint64_t code;
    std::string text;
};

// What the phone learned of the host's previous backup.
struct Previous {
    // Set as the very last step of read_previous(). While it is false the other fields may be
    // partly filled, and prepare() makes a full backup whatever they hold.
    bool readable = false;  // a finished backup whose manifest the phone could read
    bool encrypted = false;
    std::int64_t scanned_at = 0;  // when that backup looked at the phone's files (Manifest.plist Date)
    std::string uuid;
    std::string keybag;
    backup::ClassKeys keys;
    std::map<std::string, backup::Row> rows;  // by fileID
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns null both for bytes that do not parse and for a property list whose root is not a
// dictionary.
Plist read_plist_file(const fs::path& path) {
    std::string bytes = slurp(path);
    Plist p = parse_plist(bytes.data(), bytes.size());
    if (!p || plist_get_node_type(p.get()) != PLIST_DICT) return nullptr;
    return p;
}

// A missing dictionary, a missing key and a value of another type all read as false.
bool dict_bool(plist_t dict, const char* key) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    std::uint8_t value = 0;
    if (node && plist_get_node_type(node) == PLIST_BOOLEAN) plist_get_bool_val(node, &value);
    return value != 0;
}

// Property-list dates count from 2001: Unix time 978307260 becomes 60. The value must fit 32 bits
// after the subtraction.
plist_t date_node(std::int64_t unix_seconds) {
    return plist_new_date(static_cast<std::int32_t>(unix_seconds - kMacEpoch), 0);
}

// The reverse of date_node(), with any fraction of a second dropped. A missing or mistyped date
// gives 0, which as Unix time lies before any real backup.
std::int64_t dict_date(plist_t dict, const char* key) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_DATE) return 0;
    std::int32_t sec = 0, usec = 0;
    plist_get_date_val(node, &sec, &usec);
    return sec + kMacEpoch;
}

// Appending hands the node over to the array, so a copy is appended and body stays the caller's to
// free.
void send_process_message(DeviceLink& link, plist_t body) {
    Plist msg = new_array();
    append_string(msg.get(), "DLMessageProcessMessage");
    plist_array_append_item(msg.get(), plist_copy(body));
    link.send(msg.get());
}

// Picks the highest version that both sides know. A host offering 1.0, 2.0 and 2.1 gets 2.1; one
// offering only 3.0 gets ErrorCode 1 and no ProtocolVersion. Entries that are not real numbers
// keep the value 0 and so never match.
void answer_hello(DeviceLink& link, plist_t request) {
    double best = 0;
    plist_t versions = plist_dict_get_item(request, "SupportedProtocolVersions");
    for (std::uint32_t i = 0; versions && plist_get_node_type(versions) == PLIST_ARRAY &&
                              i < plist_array_get_size(versions); ++i) {
        plist_t v = plist_array_get_item(versions, i);
        double version = 0;
        if (plist_get_node_type(v) == PLIST_REAL) plist_get_real_val(v, &version);
        if ((version == 2.0 || version == 2.1) && version > best) best = version;
    }
    Plist body = new_dict();
    set_string(body.get(), "MessageName", "Response");
    set_uint(body.get(), "ErrorCode", best > 0 ? 0 : 1);  // 1: no common version
    if (best > 0) plist_dict_set_item(body.get(), "ProtocolVersion", plist_new_real(best));
    send_process_message(link, body.get());
}

// Accepts a name only if it is a single path component, because the target identifier becomes the
// first folder of each path the normal backup names to the host.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Plays one backup request, either as the normal backup or step by step from a script. The stages
// share the members below: prepare() fills them, the uploads add to rows_, and the manifest and
// removal stages read the result. That is why a stage may run only after prepare(). A stage
// reports failure by throwing BackupFailed, and run() or play() turns that into the final message
// to the host.
class BackupRun {
public:
    // request is borrowed from the message received in serve_backup(), which must stay alive for
    // the whole run.
    BackupRun(Simulator& sim, DeviceLink& link, Phone& phone, plist_t request)
        : sim_(sim), link_(link), phone_(phone), request_(request) {}

    // The normal backup, ending with its final message.
    void run() {
        // Only BackupFailed is handled here. A lost connection passes through to the caller, since
        // no final message could be delivered any more.
        try {
            back_up();
            finish(0, "");
        } catch (const BackupFailed& f) {
            std::cerr << "velmora-phone-sim: " << phone_.setup.udid << ": backup ended with error " << f.code << ": "
                      << f.text << std::endl;
            finish(f.code, f.text);
        }
    }

    // The script's steps in order. A stage that fails ends the script as the
    // normal backup ends, with the error's final message; when the connection
    // goes away the script stops at once.
    void play(const BackupScript& script) {
        std::size_t index = 0;
        try {
            // A script that runs to its end sends no final message of its own; it needs a "finish"
            // step or the "all" stage for that.
            for (const ScriptStep& step : script) {
                ++index;
                play_step(step);
            }
        } catch (const BackupFailed& f) {
            std::cerr << "velmora-phone-sim: " << phone_.setup.udid << ": backup script step " << index
                      << " ended the backup with error " << f.code << ": " << f.text << std::endl;
            finish(f.code, f.text);
        } catch (const ConnectionClosed& e) {
            // index is raised before each step is played, so it is at least 1 here and index - 1
            // is the step that was running.
            std::cerr << "velmora-phone-sim: " << phone_.setup.udid << ": backup script stopped at step " << index
                      << " (" << script[index - 1].op_name << "): " << e.what() << std::endl;
            // Passed on so that serve_backup() leaves its message loop as well.
            throw;
        }
    }

private:
    // The order carries data as well as meaning. The uploads complete rows_, which the manifest is
    // written from and which remove_gone() compares with the old rows. Old files go only after the
    // new manifest is stored, so a break in between leaves surplus files, not a manifest that
    // names deleted ones.
    void back_up() {
        prepare();
        make_folders();
        upload_changed_files();
        upload_manifest();
        remove_gone();
        upload_status();
    }

    // From the request to the plan: what the phone has, what the host holds of
    // the previous backup, and so what is to be sent.
    void prepare() {
        const DeviceSetup& setup = phone_.setup;
        // A script may run this stage more than once, so the results of an earlier plan are
        // dropped first. uploads_ must in any case be empty before items_ is replaced, because it
        // points into it.
        rows_.clear();
        uploads_.clear();
        total_bytes_ = sent_bytes_ = 0;
        target_ = dict_string(request_, "TargetIdentifier").value_or("");
        if (!plain_name(target_)) throw BackupFailed{kGenericError, "Bad TargetIdentifier"};
        // A configured refusal comes before the scan and before any request to the host, so the
        // host sees the error as the first reply to its Backup request.
        if (setup.backup_refusal) throw BackupFailed{setup.backup_refusal->code, setup.backup_refusal->text};
        encrypted_ = setup.will_encrypt;
        if (encrypted_ && setup.backup_password.empty())
            throw BackupFailed{kGenericError, "Backup encryption is on, but the phone has no backup password"};
        bool force_full = dict_bool(plist_dict_get_item(request_, "Options"), "ForceFullBackup");

        items_ = scan();

        ask_free_space();
        previous_ = read_previous();
        // An incremental backup needs a readable earlier one with the same encryption setting. If
        // the old backup was encrypted and encryption is now off, or the reverse, each file has to
        // be sent again.
        full_ = force_full || !previous_.readable || previous_.encrypted != encrypted_;
        if (encrypted_) {
            if (!full_) {
                // Rows taken over from the previous backup contain file keys wrapped with its
                // class keys. A new keybag would leave those files impossible to decrypt, so an
                // incremental backup keeps the old one.
                keybag_ = previous_.keybag;
                keys_ = previous_.keys;
            } else {
                backup::Keybag bag = backup::new_keybag(setup.backup_password, setup.backup_password_rounds);
                keybag_ = bag.bytes;
                keys_ = bag.class_keys;
                // Remembered so that the next backup finds these keys in keys_for() without
                // unlocking the bag by password. The map belongs to the phone, which other
                // connection threads may be using, hence the lock.
                std::lock_guard lock(phone_.mutex);
                phone_.unlocked_keybags[keybag_] = keys_;
            }
        }
        // The condition is (full_ || uuid is empty): a full backup always gets a new UUID, and an
        // incremental one keeps the old UUID if there is one.
        uuid_ = full_ || previous_.uuid.empty() ? random_uuid() : previous_.uuid;

        // Comes last because it reads items_, previous_, full_ and encrypted_.
        plan();
    }

    void play_step(const ScriptStep& step) {
        using Op = ScriptStep::Op;
        switch (step.op) {
        case Op::Stage: return play_stage(step.stage);
        case Op::SendPlist: return link_.send_framed_bytes(step.bytes);
        case Op::SendRaw: return link_.send_raw(step.bytes);
        // The answer is only logged. Unlike a stage, which passes the status to check(), this step
        // lets the script go on after the host reports an error.
        case Op::RecvStatus: {
            HostStatus status = link_.receive_status();
            std::cerr << "velmora-phone-sim: " << phone_.setup.udid << ": backup script: the host answered "
                      << status.code << (status.description.empty() ? "" : " " + status.description) << std::endl;
            return;
        }
        case Op::RecvDownload: {
            auto delivered = link_.receive_download({});
            std::cerr << "velmora-phone-sim: " << phone_.setup.udid << ": backup script: the host delivered "
                      << delivered.size() << " file(s) whole" << std::endl;
            return;
        }
        case Op::UploadStream: return upload_stream(step);
        case Op::EndlessData: return endless_data(step);
        case Op::Drip:
            // The pause falls between sends, not before the first or after the last: a count of 3
            // gives two pauses, and a count of 0 sends nothing.
            for (std::uint64_t i = 0; i < step.count; ++i) {
                if (i > 0) link_.pause(step.every_ms);
                link_.send_raw(step.bytes);
            }
            return;
        case Op::Sleep: return link_.pause(step.ms);
        case Op::Finish: return finish(step.code, step.text);
        case Op::Close:
            // The exception stops the remaining steps: play() logs it and passes it on, so nothing
            // more is sent on the closed connection.
            link_.shut_down();
            throw ConnectionClosed("the script closed the connection");
        case Op::Unplug:
            sim_.unplug(phone_);
            throw ConnectionClosed("the script unplugged the phone");
        }
    }

    void play_stage(const std::string& stage) {
        // run() sends its own final message and handles its own BackupFailed, so the script
        // continues with its next step after "all", whether that backup succeeded or not.
        if (stage == "all") return run();
        if (stage == "prepare") return prepare();
        if (stage == "make_folders") return make_folders();
        if (stage == "upload_files") return upload_changed_files();
        if (stage == "upload_manifest") return upload_manifest();
        if (stage == "remove_gone") return remove_gone();
        if (stage == "upload_status") return upload_status();
    }

    // The script's own files, in one upload.
    void upload_stream(const ScriptStep& step) {
        if (step.message) {
            std::uint64_t bytes = 0;
            // The announced total counts the repeats: 4 bytes with a repeat of 3 count as 12.
            for (const auto& f : step.files) bytes += f.data.size() * f.repeat;
            link_.send(upload_message(bytes, progress()).get());
        }
        for (const auto& f : step.files) {
            link_.begin_file(f.device_path, f.backup_path);
            send_repeated(f.data, f.repeat);
            switch (f.end) {
            case ScriptFile::End::Ok: link_.end_file(); break;
            case ScriptFile::End::RemoteError: link_.end_file_with_error(f.error_text); break;
            // Ends the whole upload where the end of this file would be expected. Later files of
            // the step still follow, and with terminate set another end of uploads is sent after
            // them.
            case ScriptFile::End::Zero: link_.end_uploads(); break;
            }
        }
        if (step.terminate) link_.end_uploads();
    }

    // Data blocks of at most 1 MiB, however small the piece that repeats.
    void send_repeated(const std::string& data, std::uint64_t repeat) {
        constexpr std::size_t kBlock = 1 << 20;
        std::string buffer;
        // Pieces are gathered in the buffer until a block is full: 3 bytes repeated 400000 times
        // go out as one block of 1048576 bytes and one of 151424. The buffer is emptied whenever
        // it fills, so n is at least 1 and the inner loop always advances. Empty data ends the
        // loop at once, however large repeat is.
        for (std::uint64_t i = 0; i < repeat && !data.empty(); ++i) {
            for (std::size_t at = 0; at < data.size();) {
                std::size_t n = std::min(kBlock - buffer.size(), data.size() - at);
                buffer.append(data, at, n);
                at += n;
                if (buffer.size() == kBlock) {
                    link_.send_file_data(buffer.data(), buffer.size());
                    buffer.clear();
                }
            }
        }
        if (!buffer.empty()) link_.send_file_data(buffer.data(), buffer.size());
    }

    // One file whose data goes on until limit_bytes; it is left unended.
    void endless_data(const ScriptStep& step) {
        // Read from the request and not from target_, because this step may be played without a
        // "prepare" stage, which is what sets target_.
        const std::string target = dict_string(request_, "TargetIdentifier").value_or("");
        if (step.message) link_.send(upload_message(step.limit_bytes, progress()).get());
        link_.begin_file(step.device_path, step.backup_path.empty() ? target + "/ff/endless" : step.backup_path);
        const std::string block(static_cast<std::size_t>(step.block), 'e');
        // The last block is cut to fit the limit: with a block of 4096 and a limit of 10000 the
        // sizes are 4096, 4096 and 1808.
        for (std::uint64_t sent = 0; sent < step.limit_bytes;) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(step.block, step.limit_bytes - sent));
            link_.send_file_data(block.data(), n);
            sent += n;
        }
    }

    // Record times have whole seconds, and a file changed in the second of the scan
    // would look unchanged next time; such records are not trusted (see
    // backup::unchanged). Files written just before the backup (the usual case in
    // a test) would then travel again every time, so when the newest change is in
    // the scan's own second the phone lets that second pass and looks again.
    std::vector<backup::Item> scan() {
        std::vector<backup::Item> items;
        for (int attempt = 0;; ++attempt) {
            // Taken before the files are looked at, so a change made while the scan is running
            // carries this second or a later one. upload_manifest() stores it as the date the next
            // backup compares with.
            scanned_at_ = std::time(nullptr);
            try {
                items = backup::scan_items(phone_.setup.backup_files);
            } catch (const std::exception& e) {
                throw BackupFailed{kGenericError, std::string("The phone cannot read its files: ") + e.what()};
            }
            std::int64_t newest = 0;
            for (const auto& item : items) newest = std::max(newest, item.ctime);
            // If the scan starts at second 1000 and the newest change is also 1000, the loop waits
            // for 1001 and scans again; now the two differ and the items are returned. There are
            // at most three scans, so files that keep changing cannot hold up the backup. A change
            // time in the future differs from the scan time and returns at once, without a wait.
            if (newest != scanned_at_ || attempt == 2) return items;
            while (std::time(nullptr) <= newest) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A host that refused a step ends the backup with the phone's error for it.
    void check(const HostStatus& status, const std::string& step) {
        // step completes both error sentences, so callers pass a phrase that starts with a verb,
        // such as "store the manifest".
        if (status.code == 0) return;
        if (status.code == kHostNoSpace)
            throw BackupFailed{kNoSpaceError, "Not enough free disk space on the computer to " + step};
        throw BackupFailed{kGenericError, "The computer could not " + step + ": " +
                                              (status.description.empty() ? "error" : status.description) + " (" +
                                              std::to_string(status.code) + ")"};
    }

    void ask_free_space() {
        Plist msg = new_array();
        append_string(msg.get(), "DLMessageGetFreeDiskSpace");
        link_.request(msg.get());  // a real phone warns on little space; the simulated one only asks
    }

    std::optional<backup::ClassKeys> keys_for(const std::string& bag) {
        {
            // The lock covers only the lookup and is released while the password is tried, so
            // other threads using the phone do not wait for that. Two threads may then unlock the
            // same bag and each store the result.
            std::lock_guard lock(phone_.mutex);
            auto it = phone_.unlocked_keybags.find(bag);
            if (it != phone_.unlocked_keybags.end()) return it->second;
        }
        auto keys = backup::unlock_keybag(bag, phone_.setup.backup_password);
        // A failed unlock is not remembered, so the next request tries the password again.
        if (keys) {
            std::lock_guard lock(phone_.mutex);
            phone_.unlocked_keybags[bag] = *keys;
        }
        return keys;
    }

    // Fetches the old status first, then the manifest and its database, into temporary files. Each
    // return before the end leaves readable false, so a missing, unfinished or damaged earlier
    // backup leads to a full backup and not to an error.
    Previous read_previous() {
        Previous previous;
        PrivateTempFile status_file(".plist");
        const std::string status_path = target_ + "/Status.plist";
        if (link_.download({{status_path, status_file.path()}}, 0).empty()) return previous;
        Plist status = read_plist_file(status_file.path());
        // Status.plist is uploaded last and upload_status() writes "finished" into it, so another
        // value, or none, means there is no complete backup to build on.
        if (dict_string(status.get(), "SnapshotState").value_or("") != "finished") return previous;
        previous.uuid = dict_string(status.get(), "UUID").value_or("");

        PrivateTempFile manifest_file(".plist"), db_file(".db");
        const std::string manifest_path = target_ + "/Manifest.plist", db_path = target_ + "/Manifest.db";
        auto got = link_.download({{manifest_path, manifest_file.path()}, {db_path, db_file.path()}}, 0);
        // Both files are needed: the plist says how to open the database, and the database holds
        // the rows.
        if (got.size() != 2) return previous;
        Plist manifest = read_plist_file(manifest_file.path());
        if (!manifest) return previous;
        previous.encrypted = dict_bool(manifest.get(), "IsEncrypted");
        previous.scanned_at = dict_date(manifest.get(), "Date");

        fs::path index = db_file.path();
        // Declared outside the block below so that the decrypted copy still exists when
        // read_manifest_db() opens it.
        std::optional<PrivateTempFile> plain;
        if (previous.encrypted) {
            // The phone unlocks the old keybag with its own password; another
            // password (or a damaged bag) means a full backup.
            if (phone_.setup.backup_password.empty()) return previous;
            auto bag = dict_data(manifest.get(), "BackupKeyBag");
            auto manifest_key = dict_data(manifest.get(), "ManifestKey");
            if (!bag || !manifest_key) return previous;
            auto keys = keys_for(*bag);
            if (!keys) return previous;
            // Two steps lead to the database: the class keys from the keybag unwrap the manifest
            // key, and that key decrypts Manifest.db. This mirrors what upload_manifest() does
            // when it seals the database.
            auto key = backup::unwrap_with_class(*keys, *manifest_key);
            if (!key) return previous;
            plain.emplace(".db");
            try {
                backup::crypt_file(db_file.path(), plain->path(), *key, false);
            } catch (const std::exception&) {
                return previous;
            }
            index = plain->path();
            // Kept together with the keys because an incremental backup writes the same bag into
            // its new manifest.
            previous.keybag = *bag;
            previous.keys = *keys;
        }
        auto rows = backup::read_manifest_db(index);
        if (!rows) return previous;
        // operator[] copies the file ID as the map key before the assignment moves the row's
        // contents away. If an ID occurs twice, the later row wins.
        for (auto& row : *rows) previous.rows[row.file_id] = std::move(row);
        previous.readable = true;
        return previous;
    }

    struct Upload {
        // Points into items_, so that vector must not change between plan() and the end of the
        // uploads.
        const backup::Item* item;
        std::string file_id;
        std::string key;  // the per-file key; empty when unencrypted
    };

    // Sorts the scanned items into rows that are already final and files that must travel.
    // Directories and unchanged files go straight into rows_; the other files go into uploads_ and
    // get their row only once they have been sent.
    void plan() {
        const Previous& previous = previous_;
        for (const auto& item : items_) {
            std::string id = backup::file_id(item.domain, item.relative_path);
            if (item.directory) {
                rows_.push_back({id, item.domain, item.relative_path, 2, backup::archive_record(backup::record_of(item))});
                continue;
            }
            if (!full_) {
                auto old = previous.rows.find(id);
                if (old != previous.rows.end() && old->second.flags == 1) {
                    auto record = backup::parse_record(old->second.blob);
                    // The last condition requires the old record to have a file key exactly when
                    // this backup is encrypted; a row that does not match is uploaded again.
                    if (record && backup::unchanged(item, *record, previous.scanned_at) && encrypted_ == !record->encryption_key.empty()) {
                        // The old row is taken over whole, including its wrapped file key, since
                        // the copy on the host stays as it is.
                        rows_.push_back(old->second);
                        continue;
                    }
                }
            }
            // Each uploaded file gets a fresh random key of its own; an empty key stands for
            // sending it unencrypted.
            uploads_.push_back({&item, id, encrypted_ ? backup::random_bytes(32) : std::string()});
            total_bytes_ += item.size;
        }
    }

    double progress() const {
        // Avoids dividing by zero when nothing needs uploading or when a script sends files before
        // any "prepare" stage.
        if (total_bytes_ == 0) return 0;
        // Files alone reach at most 99, since 100 is sent with Status.plist: 50 of 200 bytes gives
        // 24.75.
        return 99.0 * static_cast<double>(sent_bytes_) / static_cast<double>(total_bytes_);
    }

    // Files are spread over subfolders named after the first two characters of their ID: "ab12" is
    // stored as target/ab/ab12. make_folders() must use the same two characters.
    std::string stored_path(const std::string& id) const { return target_ + "/" + id.substr(0, 2) + "/" + id; }

    void make_folders() {
        Plist list = new_array();
        append_string(list.get(), "DLContentsOfDirectory");
        append_string(list.get(), target_);
        // The answer is deliberately not passed to check(), because a failed listing is normal for
        // a first backup.
        HostStatus listing = link_.request(list.get());
        std::set<std::string> present;
        // A host that cannot list the folder (it may not exist yet) gets every folder created.
        plist_t entries = listing.code == 0 ? listing.payload.get() : nullptr;
        if (entries && plist_get_node_type(entries) == PLIST_DICT) {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(entries, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(entries, it, &key, &value);
                // A null key marks the end of the dictionary. libplist allocates each key for the
                // caller, so it is freed after being copied into the set; value still belongs to
                // the dictionary.
                if (!key) break;
                present.insert(key);
                std::free(key);
            }
            std::free(it);
        }
        std::set<std::string> wanted;
        // An empty listing and a failed one look alike here, so in both cases the target folder
        // itself is requested too.
        if (present.empty()) wanted.insert(target_);
        // The set removes duplicates: three uploads whose IDs start with "ab" ask for one folder.
        for (const auto& u : uploads_)
            if (!present.count(u.file_id.substr(0, 2))) wanted.insert(target_ + "/" + u.file_id.substr(0, 2));
        for (const auto& folder : wanted) {  // the UDID folder sorts before its subfolders
            Plist msg = new_array();
            append_string(msg.get(), "DLMessageCreateDirectory");
            append_string(msg.get(), folder);
            check(link_.request(msg.get()), "create the folder " + folder);
        }
    }

    // Announces an upload with the progress so far and the number of bytes to come. The file
    // stream follows directly after it.
    Plist upload_message(std::uint64_t bytes, double at) {
        Plist msg = new_array();
        append_string(msg.get(), "DLMessageUploadFiles");
        plist_array_append_item(msg.get(), plist_new_dict());
        plist_array_append_item(msg.get(), plist_new_real(at));
        plist_array_append_item(msg.get(), plist_new_uint(bytes));
        return msg;
    }

    void upload_changed_files() {
        for (std::size_t first = 0; first < uploads_.size();) {
            std::size_t end = first;
            std::uint64_t bytes = 0;
            // A batch ends at the file count or once the byte limit is reached. The end == first
            // test lets the first file in regardless, so each round takes at least one file and
            // the outer loop moves on.
            while (end < uploads_.size() && end - first < kBatchFiles && (end == first || bytes < kBatchBytes))
                bytes += uploads_[end++].item->size;
            link_.send(upload_message(bytes, progress()).get());
            for (std::size_t i = first; i < end; ++i) {
                const Upload& u = uploads_[i];
                const backup::Item& item = *u.item;
                std::int64_t sent = link_.upload_file(item.domain + "/" + item.relative_path, stored_path(u.file_id),
                                                      item.host, u.key);
                // Counts the scanned size even if the file has vanished or changed length, because
                // total_bytes_ was summed from the same sizes; otherwise progress would not end at
                // 99.
                sent_bytes_ += item.size;
                if (sent < 0) continue;  // gone since the scan: not in this backup
                backup::FileRecord record = backup::record_of(item);
                // The file may have grown or shrunk since the scan, so the record states the
                // number of bytes really sent.
                record.size = static_cast<std::uint64_t>(sent);
                // The file key is stored only in wrapped form, so reading the file later requires
                // the class keys from the keybag.
                if (encrypted_) record.encryption_key = backup::wrap_with_class(keys_, backup::kFileClass, u.key);
                rows_.push_back({u.file_id, item.domain, item.relative_path, 1, backup::archive_record(record)});
            }
            // The host answers once per batch, after the end of the stream; the next batch must
            // not start before that answer has been read.
            link_.end_uploads();
            check(link_.receive_status(), "store the backup files");
            first = end;
        }
    }

    // Writes rows_ to a new Manifest.db and sends it with Manifest.plist in a single upload. It
    // must run after the file uploads, since those add the rows for the files that were sent.
    void upload_manifest() {
        PrivateTempFile db(".db");
        backup::write_manifest_db(db.path(), rows_);
        std::optional<PrivateTempFile> sealed;
        fs::path db_to_send = db.path();

        Plist manifest = new_dict();
        if (encrypted_) {
            std::string key = backup::random_bytes(32);
            // The encrypted copy gets a temporary file of its own, declared outside this block
            // because the upload further down still reads it.
            sealed.emplace(".db");
            backup::crypt_file(db.path(), sealed->path(), key, true);
            db_to_send = sealed->path();
            set_data(manifest.get(), "BackupKeyBag", keybag_);
            set_data(manifest.get(), "ManifestKey", backup::wrap_with_class(keys_, backup::kManifestClass, key));
        }
        plist_dict_set_item(manifest.get(), "Applications", plist_new_dict());
        // The time of the scan, not of this upload: the next backup reads it back as scanned_at,
        // and a later time would make files changed during the backup look unchanged.
        plist_dict_set_item(manifest.get(), "Date", date_node(scanned_at_));
        set_bool(manifest.get(), "IsEncrypted", encrypted_);
        Plist lockdown = new_dict();
        set_string(lockdown.get(), "DeviceName", phone_.setup.name);
        set_string(lockdown.get(), "ProductType", phone_.setup.model);
        set_string(lockdown.get(), "ProductVersion", phone_.setup.ios);
        set_string(lockdown.get(), "SerialNumber", phone_.serial_number);
        set_string(lockdown.get(), "UniqueDeviceID", phone_.setup.udid);
        // The manifest takes over the node it is given, while lockdown frees its own, so a copy is
        // handed in.
        plist_dict_set_item(manifest.get(), "Lockdown", plist_copy(lockdown.get()));
        set_string(manifest.get(), "SystemDomainsVersion", "24.0");
        set_string(manifest.get(), "Version", "10.0");
        set_bool(manifest.get(), "WasPasscodeSet", true);

        std::error_code ec;
        auto db_size = fs::file_size(db_to_send, ec);
        std::string manifest_bytes = to_binary(manifest.get());
        link_.send(upload_message(db_size + manifest_bytes.size(), progress()).get());
        // No file key is passed: when the backup is encrypted, db_to_send is already the sealed
        // copy, and its key travels in the manifest as ManifestKey.
        if (link_.upload_file("Manifest.db", target_ + "/Manifest.db", db_to_send, {}) < 0)
            throw BackupFailed{kGenericError, "The phone could not read its own Manifest.db"};
        link_.upload_bytes("Manifest.plist", target_ + "/Manifest.plist", manifest_bytes);
        link_.end_uploads();
        check(link_.receive_status(), "store the manifest");
    }

    void remove_gone() {
        const Previous& previous = previous_;
        // Holds the IDs in the new manifest, whether taken over or just uploaded. A file that
        // vanished between scan and upload has no row, so its copy from the previous backup is
        // removed as well.
        std::set<std::string> kept;
        for (const auto& row : rows_) kept.insert(row.file_id);
        Plist paths(plist_new_array());
        // Only files (flags 1) are listed, since directories have no stored copy. IDs of two
        // characters or fewer are skipped, because stored_path() needs two for the folder and more
        // for a name inside it. Without a readable previous backup there are no rows and nothing
        // is removed.
        for (const auto& [id, row] : previous.rows)
            if (row.flags == 1 && !kept.count(id) && id.size() > 2) append_string(paths.get(), stored_path(id));
        // With nothing to remove the host gets no request at all, and so no answer is awaited.
        if (plist_array_get_size(paths.get()) == 0) return;
        Plist msg = new_array();
        append_string(msg.get(), "DLMessageRemoveItems");
        plist_array_append_item(msg.get(), plist_copy(paths.get()));
        plist_array_append_item(msg.get(), plist_new_dict());
        plist_array_append_item(msg.get(), plist_new_real(progress()));
        check(link_.request(msg.get()), "remove files that are gone from the phone");
    }

    void upload_status() {
        Plist status = new_dict();
        set_string(status.get(), "BackupState", "new");
        // The time at which the backup finishes, unlike the Date in Manifest.plist, which is the
        // time of the scan.
        plist_dict_set_item(status.get(), "Date", date_node(std::time(nullptr)));
        set_bool(status.get(), "IsFullBackup", full_);
        // The next backup's read_previous() looks for exactly this value and for the UUID below,
        // so these must stay in step with it.
        set_string(status.get(), "SnapshotState", "finished");
        set_string(status.get(), "UUID", uuid_);
        set_string(status.get(), "Version", "3.3");
        std::string bytes = to_binary(status.get());
        link_.send(upload_message(bytes.size(), 100.0).get());
        link_.upload_bytes("Status.plist", target_ + "/Status.plist", bytes);
        link_.end_uploads();
        check(link_.receive_status(), "store Status.plist");
    }

    // Sends the result and then a disconnect message. The socket stays open: after the run,
    // serve_backup() goes back to receiving until the host disconnects too.
    void finish(std::uint64_t code, const std::string& text) {
        Plist body = new_dict();
        set_uint(body.get(), "ErrorCode", code);
        // A success without text leaves the description out, while an error always carries one,
        // even if it is empty. A script may also send a text with code 0.
        if (code != 0 || !text.empty()) set_string(body.get(), "ErrorDescription", text);
        send_process_message(link_, body.get());
        Plist bye = new_array();
        append_string(bye.get(), "DLMessageDisconnect");
        append_string(bye.get(), "___EmptyParameterString___");
        link_.send(bye.get());
    }

    Simulator& sim_;
    DeviceLink& link_;
    Phone& phone_;
    plist_t request_;
    // Per backup, from prepare() on.
    std::string target_;
    std::vector<backup::Item> items_;  // uploads_ points into it
    Previous previous_;
    bool encrypted_ = false;
    bool full_ = true;
    std::int64_t scanned_at_ = 0;
    std::string uuid_;
    std::string keybag_;
    backup::ClassKeys keys_;
    std::vector<backup::Row> rows_;
    std::vector<Upload> uploads_;
    // The bytes planned by plan() and the bytes dealt with so far; progress() is computed from the
    // two.
    std::uint64_t total_bytes_ = 0, sent_bytes_ = 0;
};

}  // namespace

// Serves one connection: the version exchange comes first, then messages are handled one at a time
// until the host disconnects. A backup runs inside this loop, so while it lasts its stages read
// the host's answers from the same link.
void serve_backup(Simulator& sim, Phone& phone, int fd) {
    DeviceLink link(sim, phone, fd);
    link.version_exchange();
    for (;;) {
        Plist msg = link.receive();
        const std::string kind = array_string(msg.get(), 0);
        if (kind == "DLMessageDisconnect") return;
        // Messages of another kind, or without a dictionary as their body, are skipped without an
        // answer.
        if (kind != "DLMessageProcessMessage" || plist_array_get_size(msg.get()) < 2) continue;
        plist_t body = plist_array_get_item(msg.get(), 1);
        if (plist_get_node_type(body) != PLIST_DICT) continue;
        const std::string name = dict_string(body, "MessageName").value_or("");
        if (name == "Hello") {
            answer_hello(link, body);
        } else if (name == "Backup") {
            // Built anew for each request, so no plan or key carries over from an earlier backup
            // on this connection; only the keybags remembered in phone do. body points into msg,
            // which lives until the end of this round.
            BackupRun backup(sim, link, phone, body);
            if (phone.setup.backup_script) backup.play(*phone.setup.backup_script);
            else backup.run();
        } else {
            Plist answer = new_dict();
            set_uint(answer.get(), "ErrorCode", kGenericError);
            set_string(answer.get(), "ErrorDescription", "The simulated phone does not offer \"" + name + "\"");
            send_process_message(link, answer.get());
        }
    }
}

}  // namespace velmora::phonesim
