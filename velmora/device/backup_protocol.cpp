// The host side of a device backup: the backup service's connection speaks
// DeviceLink (a u32 big-endian length, then a plist) and raw file streams, all read
// here in short slices from the client's transport, so that Stop or a phone silent
// for too long ends the backup within a second, and every length the phone sends is
// bounded before anything is allocated or written. Every file operation the phone
// asks for goes through BackupFolder, which keeps paths inside the UDID folder and
// undoes everything when the backup fails; a backup replaces the earlier one only
// once it is proven whole.
//
// Threading: one BackupService is used by one thread (the backup run); the percent,
// stop and check callbacks are called on it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "velmora/device/backup_folder.h"
#include "velmora/device/backup_protocol.h"
#include "velmora/device_backup/plist_guard.h"
#include "platform/files.h"
#include "platform/stream.h"

namespace velmora::device::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// DeviceLink file-stream codes.
constexpr char CODE_SUCCESS = 0x00;
// Ends a file in send_files that could not be read; its block carries the host's error text as
// payload.
constexpr char CODE_ERROR_LOCAL = 0x06;
constexpr char CODE_ERROR_REMOTE = 0x0b;
constexpr char CODE_FILE_DATA = 0x0c;
// Bounds both names of an incoming file. A zero length means different things for the two: for the
// first name it ends the batch, for the second it is a protocol error.
constexpr std::uint32_t MAX_NAME = 4096;
// Size of the stack buffers that file data passes through. A larger block from the phone is worked
// off in pieces of this size, so MAX_DATA_BLOCK never decides how much memory a transfer takes.
constexpr std::size_t BLOCK = 65536;
// Larger than any message or file-data block a phone sends; a length beyond them is
// a broken or hostile phone, refused before anything is allocated.
constexpr std::uint32_t MAX_MESSAGE = 64u << 20;
constexpr std::uint32_t MAX_DATA_BLOCK = 64u << 20;
// What a backup leaves free on its drive at least (a tenth of the free space on a
// small drive): it fails before it fills the disk.
constexpr std::uint64_t FREE_MARGIN = 256ull << 20;
// The notifications a sync sends to the phone's other services.
constexpr const char* SYNC_WILL_START = "com.apple.itunes-mobdev.syncWillStart";
constexpr const char* SYNC_DID_START = "com.apple.itunes-mobdev.syncDidStart";
constexpr const char* SYNC_DID_FINISH = "com.apple.itunes-mobdev.syncDidFinish";
constexpr const char* SYNC_LOCK_REQUEST = "com.apple.itunes-mobdev.syncLockRequest";
// With LOCK_WAIT between attempts, a phone that stays busy is given up after about 10 seconds (50
// times 200 ms), plus the time the attempts themselves take.
constexpr int LOCK_ATTEMPTS = 50;
constexpr auto LOCK_WAIT = 200ms;
// Reads wait this long at a time, so a stop is seen this soon.
constexpr std::chrono::milliseconds READ_SLICE{250};
// Seconds from the Unix epoch to 1 January 2001 UTC, where plist dates start. Unix time 978307260
// is therefore written as plist date 60.
constexpr std::int64_t MAC_EPOCH = 978307200;
constexpr std::uint64_t DEVICE_LINK_VERSION = 300;

Failure protocol_error(const std::string& what) {
    return Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone's backup service sent something unexpected (" + what + ")");
}

// The device's error numbers for the host's error numbers, as the phone knows them.
int device_error(int err) {
    // A condition without a case here, not_permitted among them, reaches the phone as -1. That is
    // the number a refused path gets when its Failure carries no OS error, because os_error_of
    // turns such a Failure into not_permitted.
    switch (os_condition(err)) {
    case OsCondition::not_found: return -6;
    case OsCondition::exists: return -7;
    case OsCondition::not_a_folder: return -8;
    case OsCondition::is_a_folder: return -9;
    case OsCondition::link_loop: return -10;
    case OsCondition::io_error: return -11;
    case OsCondition::no_space: return -15;
    default: return -1;
    }
}

// Finds the OS error number behind an exception, for device_error and for wrapping it in a
// Failure. A Failure whose own number is 0 counts as not_permitted, and an exception of no known
// type as io_error, so an error without a number is not passed on as 0.
int os_error_of(const std::exception& e) {
    if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) return fe->code().value();
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().value();
    if (auto* f = dynamic_cast<const Failure*>(&e))
        return f->os_error() ? f->os_error() : os_error_number(OsCondition::not_permitted);
    return os_error_number(OsCondition::io_error);
}

// Gives an empty string for a null node and for a node of another type, so a caller that must tell
// these from empty text checks the type first, as string_item does. libplist hands out an
// allocated copy, which is freed here.
std::string plist_string(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
    char* raw = nullptr;
    plist_get_string_val(node, &raw);
    std::string text = raw ? raw : "";
    std::free(raw);
    return text;
}

// Nothing is returned for a missing item or one that is not a real number, and the caller then
// leaves the progress as it was. Values are held to 0 to 100: 130.0 becomes 100.0.
std::optional<double> plist_percent(plist_t message, std::uint32_t index) {
    plist_t node = plist_array_get_item(message, index);
    if (!node || plist_get_node_type(node) != PLIST_REAL) return std::nullopt;
    double value = 0;
    plist_get_real_val(node, &value);
    return std::clamp(value, 0.0, 100.0);
}

// Returns null for a file that cannot be opened, is larger than MAX_MESSAGE, is nested too deep or
// does not parse. prove_whole relies on this: a null plist fails the backup there.
PlistPtr read_plist_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return nullptr;
    plist_t raw = nullptr;
    // What a phone wrote may be nested deep enough to overflow the parser.
    if (data.size() > MAX_MESSAGE || !device_backup::plist_depth_ok(data)) return nullptr;
    // The cast cannot cut the size short, since the check above limits it to 64 MiB. On a parse
    // failure raw stays null, and so does the returned pointer.
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &raw);
    return PlistPtr(raw);
}

// One DeviceLink connection to the phone's backup service. The constructor does the greeting,
// backup() runs a whole backup over it, and the destructor says goodbye. The message handlers work
// on folder_, which points at a local of backup(), so they may run only from within that call.
class BackupSession final : public BackupService {
public:
    BackupSession(std::unique_ptr<BackupTransport> transport, PlistPtr values, std::string udid)
        : transport_(std::move(transport)), udid_(std::move(udid)), values_(std::move(values)) {
        // Runs in the body, after the members are initialised, because reading needs transport_
        // and silence_limit_. should_stop_ is still empty at this point, so a silent phone is
        // ended by the silence limit. If the greeting throws, the destructor does not run and no
        // disconnect is sent.
        exchange_versions();
    }

    ~BackupSession() override {
        // Tells the phone the host is done, as its own clients do; best effort.
        try {
            // The connection may already be gone when this runs, and an exception that left a
            // destructor would end the process, hence the catch-all.
            send_array({"DLMessageDisconnect", "___EmptyParameterString___"});
        } catch (...) {
        }
    }

    // Agrees the protocol, takes the sync lock, opens the folder, sends the request and then
    // serves the phone until it reports a result. Changes are kept only after message_loop and
    // prove_whole have both returned; an exception from the try block rolls the folder back first.
    // The locals' order matters: folder is declared after sync, so the folder is finished with
    // before the lock is released.
    void backup(bool full, const fs::path& backup_dir, const BackupPercent& percent, const BackupStop& should_stop,
                const BackupCheck& check) override {
        percent_ = percent;
        should_stop_ = should_stop;
        // A fault left from an earlier call would make finish() fail this backup too.
        fault_.reset();
        hello();

        SyncLock sync(*transport_);
        backup_dir_ = backup_dir;
        // BackupFolder checks for a link as well, but its constructor runs after
        // create_directories, which would already have accepted a link to a folder.
        if (fs::is_symlink(fs::symlink_status(backup_dir / udid_)))
            throw Failure(FailureSource::backup_service, FailureKind::protocol, "The backup folder " + (backup_dir / udid_).string() +
                                             " is a link - move it away and try again");
        fs::create_directories(backup_dir / udid_);
        // If an earlier backup was cut off, this constructor first puts its saved files back. It
        // throws when that is not possible, and being outside the try block, that failure goes to
        // the caller as it is.
        BackupFolder folder(backup_dir, udid_);
        folder_ = &folder;
        // folder_ points at a local variable, so it is cleared on each way out of this function,
        // exceptions included.
        struct Clear {
            BackupFolder*& f;
            ~Clear() { f = nullptr; }
        } clear{folder_};
        // The backup may grow until the drive holds this much less than now.
        std::uint64_t free_now = 0;
        try {
            free_now = platform::free_bytes(backup_dir);
        } catch (const std::exception&) {
        }
        // The smaller of 256 MiB and a tenth of the free space. With 100 GiB free the margin is
        // 256 MiB; with 1 GiB free it is about 102 MiB. The two meet at 2.5 GiB.
        const std::uint64_t margin = std::min<std::uint64_t>(FREE_MARGIN, free_now / 10);
        // Fixed once at the start. receive_files adds each data block to received_ and compares
        // the sum with this, so space freed by a removal during the backup does not raise the
        // limit.
        room_ = free_now - margin;
        received_ = 0;

        try {
            // Inside the try block because it already changes the folder: an Info.plist of the
            // earlier backup is replaced here and must come back if the rest fails.
            write_info_plist(folder);
            PlistPtr request(plist_new_dict());
            plist_dict_set_item(request.get(), "TargetIdentifier", plist_new_string(udid_.c_str()));
            plist_dict_set_item(request.get(), "SourceIdentifier", plist_new_string(udid_.c_str()));
            if (full) {
                // The request takes ownership of options when it is set below, so it is not freed
                // here.
                plist_t options = plist_new_dict();
                plist_dict_set_item(options, "ForceFullBackup", plist_new_bool(1));
                plist_dict_set_item(request.get(), "Options", options);
            }
            plist_dict_set_item(request.get(), "MessageName", plist_new_string("Backup"));
            send_process_message(request.get());

            // Returns only when the phone has reported error code 0 and no local fault was noted;
            // all other endings throw. The phone's word is not enough, so prove_whole looks at the
            // files before the commit.
            message_loop();
            prove_whole(folder, check);
        } catch (const std::exception& e) {
            // Put the earlier backup back before saying anything; if that cannot be
            // done whole, the user must know where its pieces are.
            if (!folder.roll_back())
                throw Failure(FailureSource::backup_service, FailureKind::protocol, std::string(e.what()) +
                                                 " - and the earlier backup could not be put back completely: what "
                                                 "was saved of it is in " +
                                                 folder.undo_dir().string());
            // Rethrows the original exception with its type and kind intact, so a stop still
            // arrives as cancelled. The folder's destructor does not roll back a second time, as
            // roll_back has marked it finished.
            throw;
        }
        // From here the earlier backup is gone, since commit deletes the undo folder. It therefore
        // stands after the proof and outside the try block.
        folder.commit();
        report(100.0);
    }

private:
    // The phone's sync lock, held for the whole backup as the phone expects.
    struct SyncLock {
        // The constructor ends in one of three ways: no lock could be opened and the backup goes
        // on without one, the lock is held, or it throws. After a throw the destructor does not
        // run, so the constructor releases the opened lock itself.
        explicit SyncLock(BackupTransport& t) : t(t) {
            t.post_notification(SYNC_WILL_START);
            // opened stays false here, which makes the destructor skip both the release and the
            // closing notification.
            if (!(opened = t.open_sync_lock())) return;
            t.post_notification(SYNC_LOCK_REQUEST);
            for (int i = 0; i < LOCK_ATTEMPTS; ++i) {
                BackupTransport::LockAttempt attempt = t.lock_sync();
                if (attempt == BackupTransport::LockAttempt::locked) {
                    locked = true;
                    t.post_notification(SYNC_DID_START);
                    return;
                }
                // Only busy is worth another attempt. Another result leaves the loop at once and
                // ends in the same failure as running out of attempts.
                if (attempt != BackupTransport::LockAttempt::busy) break;
                std::this_thread::sleep_for(LOCK_WAIT);
            }
            t.release_sync_lock(false);
            throw Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone is busy syncing with another computer - try again later");
        }
        ~SyncLock() {
            if (!opened) return;
            t.release_sync_lock(locked);
            t.post_notification(SYNC_DID_FINISH);
        }
        BackupTransport& t;
        bool opened = false;
        bool locked = false;
    };

    // Progress is for display, so an exception from the callback is dropped and does not fail the
    // backup.
    void report(double value) {
        if (!percent_) return;
        try {
            percent_(value);
        } catch (...) {
        }
    }

    // Keeps the first fault and ignores later ones, so that finish() reports what started the
    // trouble and not an error that followed from it.
    void note_fault(const Failure& failure) {
        if (!fault_) fault_ = failure;
    }

    void write_info_plist(BackupFolder& folder) {
        PlistPtr info(plist_new_dict());
        auto copy = [&](const char* from, const char* to) {
            plist_t node = values_ ? plist_dict_get_item(values_.get(), from) : nullptr;
            // Values the phone did not give are left out of the file. The node still belongs to
            // values_, while the dictionary takes ownership of what it is given, so it gets a
            // copy.
            if (node) plist_dict_set_item(info.get(), to, plist_copy(node));
        };
        copy("BuildVersion", "Build Version");
        copy("DeviceName", "Device Name");
        copy("DeviceName", "Display Name");
        copy("ProductType", "Product Type");
        copy("ProductVersion", "Product Version");
        copy("SerialNumber", "Serial Number");
        copy("IntegratedCircuitCardIdentity", "ICCID");
        copy("InternationalMobileEquipmentIdentity", "IMEI");
        copy("PhoneNumber", "Phone Number");
        auto now = std::chrono::system_clock::now().time_since_epoch();
        plist_dict_set_item(info.get(), "Last Backup Date",
                            plist_new_date(static_cast<std::int32_t>(
                                               std::chrono::duration_cast<std::chrono::seconds>(now).count() - MAC_EPOCH),
                                           0));
        plist_dict_set_item(info.get(), "Target Identifier", plist_new_string(udid_.c_str()));
        plist_dict_set_item(info.get(), "Target Type", plist_new_string("Device"));
        std::string upper = udid_;
        // toupper is undefined for negative values, which a plain char can hold; taking the
        // character as unsigned avoids that.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        plist_dict_set_item(info.get(), "Unique Identifier", plist_new_string(upper.c_str()));
        char* xml = nullptr;
        std::uint32_t length = 0;
        plist_to_xml(info.get(), &xml, &length);
        std::string text(xml ? xml : "", length);
        std::free(xml);
        platform::write_file_atomic(folder.incoming_path(), folder.root() / ".velmora-info.part", text);
        // Going through install puts the file under the undo journal: an earlier Info.plist is
        // moved to the undo folder first, and a new one is recorded as created.
        folder.install(folder.incoming_path(), folder.root() / "Info.plist");
    }

    // Before a backup replaces the earlier one it must be whole: a status written by
    // this backup that says finished, a readable Manifest.plist, and what `check`
    // proves of the index and the stored files.
    void prove_whole(BackupFolder& folder, const BackupCheck& check) {
        PlistPtr status = read_plist_file(folder.root() / "Status.plist");
        std::string state = status ? plist_string(plist_dict_get_item(status.get(), "SnapshotState")) : "";
        // The text alone proves nothing, because a Status.plist from the earlier backup may still
        // lie in the folder and say finished. wrote() makes sure that this backup put it there.
        if (!folder.wrote("Status.plist") || state != "finished")
            throw Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone ended the backup without finishing it (no finished status)");
        PlistPtr manifest = read_plist_file(folder.root() / "Manifest.plist");
        if (!manifest || plist_get_node_type(manifest.get()) != PLIST_DICT)
            throw Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone's backup is not whole (Manifest.plist is missing or unreadable)");
        // The result of the call is not looked at, so the callback reports a problem by throwing,
        // which leads to the roll-back in backup(). An empty callback skips this step.
        if (check) check(folder.root());
    }

    // ---- raw stream ---------------------------------------------------------

    // Reads exactly `length` bytes, a slice at a time: a stop ends it as cancelled,
    // a phone that sends nothing for `silence_limit_` as a failure.
    void read_exact(char* data, std::uint32_t length) {
        std::uint32_t got = 0;
        // Restarted whenever bytes arrive, so the limit measures silence and not the whole
        // transfer: a slow phone that keeps sending is not cut off. The steady clock is unaffected
        // when the system time is changed.
        auto heard = std::chrono::steady_clock::now();
        while (got < length) {
            if (should_stop_ && should_stop_()) throw Failure(FailureSource::app, FailureKind::cancelled, "The backup was stopped");
            // Zero bytes is taken as a slice in which nothing came, not as the end of the stream;
            // the loop then looks at the silence limit and asks for a stop again.
            std::size_t n = transport_->receive_some(data + got, length - got, READ_SLICE);
            if (n > 0) {
                got += static_cast<std::uint32_t>(n);
                heard = std::chrono::steady_clock::now();
                continue;
            }
            auto now = std::chrono::steady_clock::now();
            if (now - heard >= silence_limit_) {
                auto minutes = std::chrono::duration_cast<std::chrono::minutes>(silence_limit_).count();
                throw Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone stopped answering for " + std::to_string(minutes) +
                                                 " minutes - keep it unlocked and plugged in, and try again");
            }
        }
    }

    // ---- DeviceLink messages ------------------------------------------------

    PlistPtr receive_plist() {
        // The length is checked before read_text allocates for it. Each failure in here throws,
        // because after a bad length or body there is no telling where the next message starts.
        std::uint32_t length = read_u32();
        if (length == 0 || length > MAX_MESSAGE) throw protocol_error("a message of " + std::to_string(length) + " bytes");
        std::string data = read_text(length);
        // libplist parses nesting by recursion: a deep one would overflow the stack.
        if (!device_backup::plist_depth_ok(data)) throw protocol_error("a message nested too deep");
        plist_t raw = nullptr;
        plist_from_memory(data.data(), length, &raw);
        if (!raw) throw protocol_error("a message that is not a plist");
        return PlistPtr(raw);
    }

    void send_plist(plist_t message) {
        char* bin = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(message, &bin, &length);
        // Takes over libplist's buffer before anything can throw, so it is freed even when sending
        // fails.
        std::unique_ptr<char, decltype(&std::free)> owner(bin, std::free);
        if (!bin) throw protocol_error("a message that cannot be written");
        send_u32(length);
        send_all(bin, length);
    }

    void send_array(std::initializer_list<const char*> strings) {
        PlistPtr array(plist_new_array());
        for (const char* text : strings) plist_array_append_item(array.get(), plist_new_string(text));
        send_plist(array.get());
    }

    void send_process_message(plist_t dict) {
        PlistPtr array(plist_new_array());
        plist_array_append_item(array.get(), plist_new_string("DLMessageProcessMessage"));
        // The list takes ownership of its items while the caller keeps its own dictionary, so a
        // copy goes in.
        plist_array_append_item(array.get(), plist_copy(dict));
        send_plist(array.get());
    }

    // A message: a list whose first item names it.
    PlistPtr receive_message(std::string& name) {
        PlistPtr message = receive_plist();
        if (plist_get_node_type(message.get()) != PLIST_ARRAY) throw protocol_error("a message that is not a list");
        name = plist_string(plist_array_get_item(message.get(), 0));
        // A first item that is not text arrives here as an empty name and is refused by the same
        // test. Names that pass but have no handler are left to message_loop.
        if (name.rfind("DLMessage", 0) != 0 && name != "DLContentsOfDirectory")
            throw protocol_error("a message without a name");
        return message;
    }

    // DeviceLink's greeting: the phone offers its version, the host agrees, the phone
    // says it is ready.
    void exchange_versions() {
        std::string name;
        PlistPtr offer = receive_message(name);
        if (name != "DLMessageVersionExchange") throw protocol_error("no version exchange");
        PlistPtr answer(plist_new_array());
        plist_array_append_item(answer.get(), plist_new_string("DLMessageVersionExchange"));
        plist_array_append_item(answer.get(), plist_new_string("DLVersionsOk"));
        // The host's version is fixed; the numbers in the phone's offer are not read, only the
        // name of the message is.
        plist_array_append_item(answer.get(), plist_new_uint(DEVICE_LINK_VERSION));
        send_plist(answer.get());
        PlistPtr ready = receive_message(name);
        if (name != "DLMessageDeviceReady") throw protocol_error("no ready message");
    }

    // The backup protocol's version: the host offers 2.0 and 2.1.
    void hello() {
        PlistPtr dict(plist_new_dict());
        plist_t versions = plist_new_array();
        plist_array_append_item(versions, plist_new_real(2.0));
        plist_array_append_item(versions, plist_new_real(2.1));
        plist_dict_set_item(dict.get(), "SupportedProtocolVersions", versions);
        plist_dict_set_item(dict.get(), "MessageName", plist_new_string("Hello"));
        send_process_message(dict.get());
        std::string name;
        PlistPtr answer = receive_message(name);
        plist_t body = plist_array_get_item(answer.get(), 1);
        plist_t code = body && plist_get_node_type(body) == PLIST_DICT ? plist_dict_get_item(body, "ErrorCode") : nullptr;
        // Starts as a failure, so an answer with a missing or oddly typed ErrorCode counts as a
        // refusal. Only an explicit 0 in a DLMessageProcessMessage is accepted.
        std::uint64_t value = 1;
        if (code && plist_get_node_type(code) == PLIST_UINT) plist_get_uint_val(code, &value);
        if (name != "DLMessageProcessMessage" || value != 0)
            throw Failure(FailureSource::backup_service, FailureKind::protocol,
                          "Could not agree a backup protocol with the iPhone (the iPhone speaks another backup protocol version)");
    }

    std::uint32_t read_u32() {
        unsigned char be[4];
        read_exact(reinterpret_cast<char*>(be), 4);
        // The bytes 00 01 00 00 give 65536. Each byte is widened to unsigned before the shift,
        // since a byte of 0x80 or more shifted by 24 would not fit a signed int.
        return std::uint32_t(be[0]) << 24 | std::uint32_t(be[1]) << 16 | std::uint32_t(be[2]) << 8 | be[3];
    }

    // Allocates the full length before reading, so the caller must have bounded it. The callers
    // here do: messages by MAX_MESSAGE, names by MAX_NAME, error text by MAX_DATA_BLOCK.
    std::string read_text(std::uint32_t length) {
        std::string text(length, '\0');
        if (length) read_exact(text.data(), length);
        return text;
    }

    // Reads bytes and drops them, which keeps the stream at the start of the next length. 150000
    // bytes are taken as 65536, 65536 and 18928.
    void skip(std::uint64_t length) {
        char buf[BLOCK];
        while (length > 0) {
            auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, sizeof buf));
            read_exact(buf, n);
            length -= n;
        }
    }

    void send_all(const char* data, std::uint32_t length) {
        if (length) transport_->send(data, length);
    }

    void send_u32(std::uint32_t value) {
        const char be[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                            static_cast<char>(value >> 8), static_cast<char>(value)};
        send_all(be, 4);
    }

    void send_block(char code, const char* data, std::uint32_t length) {
        // The length counts the code byte. A full buffer of 65536 bytes is announced as 65537, and
        // a success without payload as 1.
        send_u32(length + 1);
        send_all(&code, 1);
        if (length) send_all(data, length);
    }

    void reply(int code, const std::string& text, plist_t payload) {
        PlistPtr array(plist_new_array());
        plist_array_append_item(array.get(), plist_new_string("DLMessageStatusResponse"));
        // Negative codes travel as their 64-bit two's complement pattern: -6 is sent as
        // 18446744073709551610.
        plist_array_append_item(array.get(), plist_new_uint(static_cast<std::uint64_t>(static_cast<std::int64_t>(code))));
        plist_array_append_item(array.get(), plist_new_string(text.empty() ? "___EmptyParameterString___" : text.c_str()));
        // The payload stays the caller's, so the list gets a copy. Without one an empty dictionary
        // fills the place, and the answer keeps its four items.
        plist_array_append_item(array.get(), payload ? plist_copy(payload) : plist_new_dict());
        send_plist(array.get());
    }

    // Only answers the phone. Whether the error also fails the backup is up to the caller, who
    // calls note_fault for that.
    void reply_error(const std::exception& e) {
        int err = os_error_of(e);
        reply(device_error(err), e.what(), nullptr);
    }

    // ---- the message loop ---------------------------------------------------

    void message_loop() {
        // Serves one message at a time, with the answer sent before the next one is read. The loop
        // ends by returning after a successful result or by an exception.
        for (;;) {
            std::string name;
            PlistPtr message = receive_message(name);
            plist_t msg = message.get();

            if (name == "DLMessageUploadFiles") {
                if (auto p = plist_percent(msg, 2)) report(*p);
                receive_files(msg);
            } else if (name == "DLMessageDownloadFiles") {
                if (auto p = plist_percent(msg, 3)) report(*p);
                send_files(msg);
            } else if (name == "DLMessageGetFreeDiskSpace") {
                // An error here is answered but not noted as a fault: a failed query has changed
                // nothing in the folder, so the backup may go on.
                try {
                    PlistPtr free(plist_new_uint(platform::free_bytes(backup_dir_)));
                    reply(0, "", free.get());
                } catch (const std::exception& e) {
                    reply_error(e);
                }
            } else if (name == "DLMessagePurgeDiskSpace") {
                reply(-1, "Operation not supported", nullptr);
            } else if (name == "DLContentsOfDirectory") {
                list_folder(msg);
            } else if (name == "DLMessageCreateDirectory") {
                // The UDID folder itself is there already; it is never a target otherwise.
                guarded_write([&] { folder_->make_dirs(folder_->resolve(string_item(msg, 1))); });
            } else if (name == "DLMessageMoveFiles" || name == "DLMessageMoveItems") {
                if (auto p = plist_percent(msg, 3)) report(*p);
                move_items(msg);
            } else if (name == "DLMessageRemoveFiles" || name == "DLMessageRemoveItems") {
                if (auto p = plist_percent(msg, 3)) report(*p);
                remove_items(msg);
            } else if (name == "DLMessageCopyItem") {
                guarded_write([&] {
                    fs::path from = folder_->resolve(string_item(msg, 1));
                    // The source may be the UDID folder itself as far as the path check goes, the
                    // destination may not, hence the two different resolve calls.
                    fs::path to = folder_->resolve_target(string_item(msg, 2));
                    std::error_code ec;
                    // A source that does not exist is answered as success with nothing copied.
                    // This differs from a move, where a missing source throws and becomes a fault.
                    if (fs::exists(fs::symlink_status(from, ec))) folder_->copy(from, to);
                });
            } else if (name == "DLMessageProcessMessage") {
                finish(plist_array_get_item(msg, 1));
                return;
            } else if (name == "DLMessageDisconnect") {
                throw Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone ended the backup without finishing it");
            }
            // Anything else is a message this host does not serve; the phone goes on.
        }
    }

    static std::string string_item(plist_t msg, std::uint32_t index) {
        plist_t node = plist_array_get_item(msg, index);
        // Checked here because plist_string would turn another type into an empty path. Inside
        // guarded_write the exception becomes a noted fault and an error answer; in list_folder it
        // gives an empty listing.
        if (!node || plist_get_node_type(node) != PLIST_STRING) throw protocol_error("a path that is not text");
        return plist_string(node);
    }

    // Runs one change of the UDID folder and answers the phone. A refused path or a
    // failed write is answered as an error and fails the backup at its end.
    template <typename Fn>
    void guarded_write(Fn fn) {
        try {
            // If this throws half-way, the changes already made stay until the backup ends. The
            // fault noted below makes finish() throw, and the roll-back then undoes them through
            // the journal.
            fn();
            reply(0, "", nullptr);
        } catch (const Failure& e) {
            note_fault(e);
            reply_error(e);
        } catch (const std::exception& e) {
            // Wrapped in a Failure because fault_ holds that type; the OS number is carried along
            // so that the cause is still known at the end.
            note_fault(os_failure(e.what(), os_error_of(e)));
            reply_error(e);
        }
    }

    void finish(plist_t result) {
        plist_t node = result && plist_get_node_type(result) == PLIST_DICT ? plist_dict_get_item(result, "ErrorCode")
                                                                           : nullptr;
        // A local fault (full disk, refused path) is the cause whatever the phone says.
        if (fault_) throw *fault_;
        if (!node || plist_get_node_type(node) != PLIST_UINT)
            throw Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone ended the backup without saying whether it succeeded");
        std::uint64_t code = 0;
        plist_get_uint_val(node, &code);
        // The number and the phone's own description, if there is one, go into the message: code 5
        // with the text X reads as error 5: X.
        if (code != 0) {
            std::string text = result ? plist_string(plist_dict_get_item(result, "ErrorDescription")) : "";
            throw Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone refused the backup (error " + std::to_string(code) +
                                             (text.empty() ? "" : ": " + text) + ")");
        }
    }

    void receive_files(plist_t msg) {
        (void)msg;
        // A local failure does not end the batch. The phone goes on sending whatever happens here,
        // so the remaining files are still read to keep the stream in step, and the error is
        // answered after the last one.
        std::optional<Failure> error;  // the first local failure of this batch
        char buf[BLOCK];
        for (;;) {
            std::uint32_t length = read_u32();
            if (length == 0) break;  // no more files
            if (length > MAX_NAME) throw protocol_error("a file name of " + std::to_string(length) + " bytes");
            // These bytes must be taken off the stream even though the result is dropped, or the
            // next length would be read from the middle of the name.
            read_text(length);  // the path on the phone, for information only
            length = read_u32();
            if (length == 0 || length > MAX_NAME) throw protocol_error("a missing backup file name");
            std::string rel = read_text(length);

            std::optional<fs::path> target;
            platform::Stream out;
            try {
                target = folder_->resolve_target(rel);
                // A new file of our own: never through whatever stands at the name.
                std::error_code gone;
                fs::remove(folder_->incoming_path(), gone);
                out = platform::open_stream(folder_->incoming_path(), platform::StreamMode::write_new);
                if (!out) {
                    int err = platform::stream_error();
                    throw os_failure("Could not write " + target->string() + ": " + os_error_text(err), err);
                }
            } catch (const Failure& e) {
                if (!error) error = e;
                // out is empty in this case too, so the blocks below are read and discarded until
                // this file ends. Later files of the batch are still stored.
                target.reset();
            }
            bool complete = false;
            bool write_failed = false;
            char last = 0;
            for (;;) {
                std::uint32_t n = read_u32();
                if (n == 0) throw protocol_error("a file stream that ended mid-file");
                char code = 0;
                read_exact(&code, 1);
                // n includes the code byte, so 65537 announces 65536 bytes of data. The zero check
                // above comes first because 0 - 1 would wrap to a huge size.
                std::uint32_t size = n - 1;
                if (size > MAX_DATA_BLOCK) throw protocol_error("a data block of " + std::to_string(size) + " bytes");
                if (code == CODE_FILE_DATA) {
                    // An endless file fails before it fills the drive.
                    received_ += size;
                    // Unlike the write errors kept in error, this one is thrown out of the batch
                    // and ends the backup at once. The sum also includes data for files that are
                    // being discarded.
                    if (received_ > room_)
                        throw os_failure("No space left: the backup would fill its drive",
                                         os_error_number(OsCondition::no_space));
                    while (size > 0) {
                        auto chunk = std::min<std::uint32_t>(size, sizeof buf);
                        // The read comes before the test of out, because the bytes have to leave
                        // the connection even when there is nowhere to write them.
                        read_exact(buf, chunk);
                        size -= chunk;
                        if (out && !write_failed && std::fwrite(buf, 1, chunk, out.get()) != chunk) {
                            write_failed = true;
                            int err = platform::stream_error();
                            if (!error)
                                error = os_failure("Could not write " + target->string() + ": " + os_error_text(err), err);
                        }
                    }
                    last = code;
                    continue;
                }
                if (code == CODE_SUCCESS) {
                    skip(size);
                    complete = true;
                } else if (code == CODE_ERROR_REMOTE) {
                    // Older phones end a file's data with an empty error block.
                    std::string text = read_text(size);
                    // A data block followed by an empty error block counts as complete. The same
                    // block with text in it, or with no data before it, leaves the file
                    // incomplete, and it is then not installed.
                    complete = last == CODE_FILE_DATA && text.empty();
                } else {
                    skip(size);
                }
                // Each code other than file data ends the file, known or not; the next length read
                // belongs to the next file.
                break;
            }
            if (out) {
                // Buffered data may fail to reach the disk only at the close, as on a full drive,
                // so the result is checked before the file may take its final name.
                if (std::fclose(out.release()) != 0 && !write_failed) {
                    write_failed = true;
                    int err = platform::stream_error();
                    if (!error) error = os_failure("Could not write " + target->string() + ": " + os_error_text(err), err);
                }
                if (complete && !write_failed) {
                    try {
                        folder_->install(folder_->incoming_path(), *target);
                    } catch (const std::exception& e) {
                        if (!error) error = os_failure(e.what(), os_error_of(e));
                    }
                }
                std::error_code ec;
                // After an install the name is already gone and this does nothing. Otherwise it
                // clears away the incomplete file; errors are ignored, since the next file removes
                // the name again.
                fs::remove(folder_->incoming_path(), ec);
            }
        }
        if (error) {
            note_fault(*error);
            // One answer covers the whole batch and carries the first error, even if later files
            // were stored.
            reply(device_error(error->os_error()), error->what(), nullptr);
        } else {
            reply(0, "", nullptr);
        }
    }

    // Each file goes out as its path, its data blocks and one closing block, success or error. A
    // zero length ends the list and a status message follows. A file that cannot be sent is
    // reported to the phone but not noted as a fault, so it does not fail the backup by itself.
    void send_files(plist_t msg) {
        plist_t files = plist_array_get_item(msg, 1);
        if (!files || plist_get_node_type(files) != PLIST_ARRAY) throw protocol_error("a download without a file list");
        PlistPtr errors(plist_new_dict());
        bool any_error = false;
        char buf[BLOCK];
        for (std::uint32_t i = 0; i < plist_array_get_size(files); ++i) {
            plist_t item = plist_array_get_item(files, i);
            if (plist_get_node_type(item) != PLIST_STRING) continue;
            std::string path = plist_string(item);
            send_u32(static_cast<std::uint32_t>(path.size()));
            send_all(path.data(), static_cast<std::uint32_t>(path.size()));
            int err = 0;
            try {
                fs::path file = folder_->resolve(path);
                std::error_code ec;
                // Folders and other things that are not regular files are reported as not found,
                // the same as a missing path.
                if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
                    err = os_error_number(OsCondition::not_found);
                } else if (platform::Stream in = platform::open_stream(file, platform::StreamMode::read)) {
                    std::size_t n;
                    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0)
                        send_block(CODE_FILE_DATA, buf, static_cast<std::uint32_t>(n));
                    // fread returns 0 both at the end and on an error, so ferror tells them apart.
                    // After an error the phone has already received some data blocks, and the
                    // error block sent below marks the file as failed.
                    if (std::ferror(in.get())) err = os_error_number(OsCondition::io_error);
                } else {
                    err = platform::stream_error();
                }
            } catch (const Failure&) {
                err = os_error_number(OsCondition::not_found);  // outside the folder: nothing there for the phone
            }
            if (err == 0) {
                send_block(CODE_SUCCESS, nullptr, 0);
                continue;
            }
            std::string text = os_error_text(err);
            send_block(CODE_ERROR_LOCAL, text.data(), static_cast<std::uint32_t>(text.size()));
            plist_t entry = plist_new_dict();
            plist_dict_set_item(entry, "DLFileErrorString", plist_new_string(text.c_str()));
            plist_dict_set_item(entry, "DLFileErrorCode", plist_new_uint(static_cast<std::uint64_t>(device_error(err))));
            // Keyed by the path as the phone sent it, so it can match errors to its requests: of
            // three files with one missing, the answer holds a single entry. The dictionary takes
            // ownership of entry.
            plist_dict_set_item(errors.get(), path.c_str(), entry);
            any_error = true;
        }
        send_u32(0);
        if (any_error) reply(-13, "Multi status", errors.get());
        else reply(0, "", nullptr);
    }

    void list_folder(plist_t msg) {
        PlistPtr listing(plist_new_dict());
        try {
            fs::path folder = folder_->resolve(string_item(msg, 1));
            std::error_code ec;
            // A folder that is missing or cannot be opened sets ec, the loop does not run, and the
            // phone gets an empty listing with status 0.
            for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::string name = it->path().filename().string();
                // Hides the host's own temporary files, such as the one at incoming_path(), which
                // are not part of the backup.
                if (name.rfind(".velmora-", 0) == 0) continue;
                std::error_code sec;
                auto st = it->symlink_status(sec);
                if (sec) continue;
                const char* type = fs::is_directory(st) ? "DLFileTypeDirectory"
                                   : fs::is_regular_file(st) ? "DLFileTypeRegular"
                                                             : "DLFileTypeUnknown";
                std::uint64_t size = fs::is_regular_file(st) ? it->file_size(sec) : 0;
                auto mtime = fs::last_write_time(it->path(), sec);
                auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                                .count();
                plist_t entry = plist_new_dict();
                plist_dict_set_item(entry, "DLFileType", plist_new_string(type));
                plist_dict_set_item(entry, "DLFileSize", plist_new_uint(size));
                plist_dict_set_item(entry, "DLFileModificationDate",
                                    plist_new_date(static_cast<std::int32_t>(secs - MAC_EPOCH), 0));
                plist_dict_set_item(listing.get(), name.c_str(), entry);
            }
        } catch (const Failure&) {
            // A path outside the folder lists as empty.
        }
        reply(0, "", listing.get());
    }

    void move_items(plist_t msg) {
        plist_t moves = plist_array_get_item(msg, 1);
        if (!moves || plist_get_node_type(moves) != PLIST_DICT) throw protocol_error("a move without its list");
        // The whole list runs as one guarded change with one answer. A move that fails stops the
        // rest of the list.
        guarded_write([&] {
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(moves, &iter);
            // libplist allocates the iterator and leaves it to the caller to free; the destructor
            // does so even when a move throws.
            struct Free {
                plist_dict_iter i;
                ~Free() { std::free(i); }
            } free_iter{iter};
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(moves, iter, &key, &value);
                // A null value marks the end of the dictionary.
                if (!value) {
                    std::free(key);
                    break;
                }
                std::string from = key ? key : "";
                // Freed right after it is copied, because the move below may throw and would
                // otherwise leak it.
                std::free(key);
                if (plist_get_node_type(value) != PLIST_STRING) continue;
                folder_->move(folder_->resolve_target(from), folder_->resolve_target(plist_string(value)));
            }
        });
    }

    void remove_items(plist_t msg) {
        plist_t paths = plist_array_get_item(msg, 1);
        if (!paths || plist_get_node_type(paths) != PLIST_ARRAY) throw protocol_error("a removal without its list");
        guarded_write([&] {
            for (std::uint32_t i = 0; i < plist_array_get_size(paths); ++i) {
                plist_t item = plist_array_get_item(paths, i);
                // Items that are not text are passed over, and a path that does not exist is no
                // error. Data from the earlier backup is moved to the undo folder, not deleted, so
                // a later failure can bring it back.
                if (plist_get_node_type(item) == PLIST_STRING) folder_->remove(folder_->resolve_target(plist_string(item)));
            }
        });
    }

    // SyncLock keeps a reference to this transport for the length of a backup, so it must not be
    // replaced while backup() runs.
    std::unique_ptr<BackupTransport> transport_;
    std::string udid_;
    // May be null; Info.plist then holds just the fields the host fills in itself.
    PlistPtr values_;

    // Per backup.
    BackupPercent percent_;
    BackupStop should_stop_;
    std::chrono::milliseconds silence_limit_{std::chrono::minutes(2)};
    std::uint64_t room_ = 0, received_ = 0;
    // Null outside backup().
    BackupFolder* folder_ = nullptr;
    fs::path backup_dir_;
    std::optional<Failure> fault_;
};

}  // namespace

// The link_lost kind sets a dropped connection apart from the protocol failures raised elsewhere
// in this code.
Failure backup_link_lost() {
    return Failure(FailureSource::usbmux, FailureKind::link_lost, "The connection to the iPhone was lost during the backup");
}

// Constructing the session already talks to the phone, so this call can block while it waits for
// the greeting and throws when that goes wrong. The session that is returned is ready for
// backup().
std::unique_ptr<BackupService> make_backup_session(std::unique_ptr<BackupTransport> transport, PlistPtr values,
                                                   const std::string& udid) {
    return std::make_unique<BackupSession>(std::move(transport), std::move(values), udid);
}

}  // namespace velmora::device::detail
