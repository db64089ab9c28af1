// The UDID folder of a backup under way: path checks and the undo journal.
#include "velmora/device/backup_folder.h"

#include <system_error>

#include "platform/failure.h"
#include "platform/stream.h"

namespace velmora::device {
namespace {

namespace fs = std::filesystem;

bool plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
           name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Failure refused(std::string_view phone_path) {
    return Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone named a path outside its backup folder: " + std::string(phone_path));
}

bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// `inner` is `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
    auto rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

// An undo slot's name: digits only.
bool slot_name(const std::string& name) {
    return !name.empty() && name.size() <= 20 && name.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

BackupFolder::BackupFolder(fs::path backup_dir, std::string udid) : backup_dir_(std::move(backup_dir)) {
    if (!plain_component(udid)) throw Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone's identifier cannot name a backup folder");
    root_ = backup_dir_ / udid;
    undo_dir_ = backup_dir_ / (udid + ".velmora-undo");
    if (is_link(root_) || is_link(undo_dir_))
        throw Failure(FailureSource::backup_service, FailureKind::protocol, "The backup folder " + root_.string() +
                                         " (or its undo folder) is a link - move it away and try again");
    if (present(undo_dir_)) {
        // A backup of this phone was cut off (the process ended mid-way): put the
        // folder back as it was before that backup. What cannot be put back stays.
        bool complete = true;
        auto steps = read_journal(undo_dir_ / "journal", complete);
        complete = undo_all(steps) && complete;
        if (!complete)
            throw Failure(FailureSource::backup_service, FailureKind::protocol, "The last backup of this iPhone was cut off and could not be undone "
                                         "completely. Its saved files are kept in " +
                                             undo_dir_.string() + " - move that folder away to back up again.");
        fs::remove_all(undo_dir_);
    }
    std::error_code ec;
    fs::remove(incoming_path(), ec);
}

BackupFolder::~BackupFolder() {
    if (!finished_) {
        try {
            roll_back();
        } catch (...) {
        }
    }
    if (journal_) std::fclose(journal_);
}

fs::path BackupFolder::resolve(std::string_view phone_path) const {
    if (phone_path.empty() || phone_path.front() == '/' ||
        phone_path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
        throw refused(phone_path);
    fs::path host = backup_dir_;
    bool first = true;
    std::size_t start = 0;
    while (start <= phone_path.size()) {
        std::size_t end = phone_path.find('/', start);
        if (end == std::string_view::npos) end = phone_path.size();
        std::string_view part = phone_path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (!plain_component(part)) throw refused(phone_path);
        if (first && host / part != root_) throw refused(phone_path);
        first = false;
        host /= part;
        if (start <= phone_path.size() && safe_dirs_.count(host.native())) continue;
        std::error_code ec;
        auto status = fs::symlink_status(host, ec);
        if (fs::is_symlink(status)) throw refused(phone_path);
        // Folders seen to be real folders stay so: only this backup changes the UDID
        // folder, and it never makes a link.
        if (fs::is_directory(status) && start <= phone_path.size()) safe_dirs_.insert(host.native());
    }
    if (first) throw refused(phone_path);
    return host;
}

fs::path BackupFolder::resolve_target(std::string_view phone_path) const {
    fs::path host = resolve(phone_path);
    if (host == root_) throw refused(phone_path);
    return host;
}

bool BackupFolder::confined(const std::string& rel_path) const {
    if (rel_path.empty() || rel_path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= rel_path.size()) {
        std::size_t end = rel_path.find('/', start);
        if (end == std::string::npos) end = rel_path.size();
        if (!plain_component(std::string_view(rel_path).substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

std::string BackupFolder::rel(const fs::path& p) const { return p.lexically_relative(root_).generic_string(); }

void BackupFolder::ensure_journal() {
    if (journal_) return;
    fs::create_directories(undo_dir_);
    journal_ = platform::open_stream(undo_dir_ / "journal", platform::StreamMode::append).release();
    if (!journal_) throw os_failure("Could not write the backup's undo journal", platform::stream_error());
}

void BackupFolder::record(Step step) {
    ensure_journal();
    // kind, path NUL, other NUL: phone paths never hold a NUL (resolve refuses it).
    std::fputc(step.kind, journal_);
    std::fwrite(step.path.c_str(), 1, step.path.size() + 1, journal_);
    std::fwrite(step.other.c_str(), 1, step.other.size() + 1, journal_);
    // A step that moves earlier data ('S', 'M') must be on disk before it happens;
    // a new file ('C') may wait in the buffer (a crash then leaves at most a stray
    // new file, which no manifest names). A journal line that cannot be written
    // (full disk) still has its in-memory copy, which a roll-back in this process replays.
    if (step.kind != 'C') std::fflush(journal_);
    steps_.push_back(std::move(step));
}

std::vector<BackupFolder::Step> BackupFolder::read_journal(const fs::path& file, bool& complete_journal) const {
    std::vector<Step> steps;
    if (is_link(file)) {
        complete_journal = false;
        return steps;
    }
    platform::Stream stream = platform::open_stream(file, platform::StreamMode::read);
    if (!stream) return steps;
    std::FILE* f = stream.get();
    for (;;) {
        int kind = std::fgetc(f);
        if (kind == EOF) break;
        Step step{static_cast<char>(kind), {}, {}};
        bool complete = false;
        for (std::string* field : {&step.path, &step.other}) {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != 0) field->push_back(static_cast<char>(c));
            complete = c == 0;
            if (!complete) break;
        }
        if (!complete) break;  // torn by the crash: it never happened
        // Confined like the phone's paths: a step that would reach outside the UDID
        // folder (or the undo folder) is never replayed, and the replay is incomplete.
        bool sound = confined(step.path) &&
                     ((step.kind == 'C' && step.other.empty()) || (step.kind == 'S' && slot_name(step.other)) ||
                      (step.kind == 'M' && confined(step.other)));
        if (!sound) {
            complete_journal = false;
            continue;
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

bool BackupFolder::holds_old(const fs::path& target) const {
    const std::string r = rel(target);
    for (const auto& o : old_inside_)
        if (o == r || (o.size() > r.size() && o.compare(0, r.size(), r) == 0 && o[r.size()] == '/')) return true;
    return false;
}

bool BackupFolder::is_new(const fs::path& target) const {
    for (fs::path p = target; p != root_ && p.has_relative_path() && p != p.parent_path(); p = p.parent_path())
        if (created_.count(rel(p))) return true;
    return false;
}

void BackupFolder::note_new(const fs::path& target) {
    record({'C', rel(target), {}});
    created_.insert(rel(target));
}

void BackupFolder::save_existing(const fs::path& target) {
    std::string slot = std::to_string(next_slot_++);
    record({'S', rel(target), slot});
    fs::rename(target, undo_dir_ / slot);
}

void BackupFolder::forget_dirs(const fs::path& target) {
    const fs::path::string_type& prefix = target.native();
    for (auto it = safe_dirs_.begin(); it != safe_dirs_.end();) {
        if (*it == prefix || (it->size() > prefix.size() && it->compare(0, prefix.size(), prefix) == 0 &&
                              (*it)[prefix.size()] == fs::path::preferred_separator))
            it = safe_dirs_.erase(it);
        else
            ++it;
    }
}

void BackupFolder::clear_for(const fs::path& target) {
    if (!present(target)) return;
    forget_dirs(target);
    if (disposable(target)) fs::remove_all(target);
    else save_existing(target);
}

void BackupFolder::make_parents(const fs::path& target) {
    std::vector<fs::path> missing;
    for (fs::path p = target.parent_path(); p != backup_dir_ && !present(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == root_) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (*it == root_) {
            fs::create_directory(*it);  // the UDID folder itself is never undone by removal
            continue;
        }
        note_new(*it);
        fs::create_directory(*it);
    }
}

void BackupFolder::install(const fs::path& tmp, const fs::path& target) {
    written_.insert(rel(target));
    if (present(target)) {
        if (!disposable(target)) save_existing(target);
    } else {
        make_parents(target);
        note_new(target);
    }
    fs::rename(tmp, target);
}

void BackupFolder::remove(const fs::path& target) { clear_for(target); }

void BackupFolder::move(const fs::path& from, const fs::path& to) {
    if (!present(from)) throw fs::filesystem_error("move", from, std::make_error_code(std::errc::no_such_file_or_directory));
    if (from == to) return;
    if (within(to, from)) throw Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone asked to move a folder into itself");
    bool from_disposable = disposable(from);
    clear_for(to);
    make_parents(to);
    record({'M', rel(to), rel(from)});
    forget_dirs(from);
    fs::rename(from, to);
    written_.insert(rel(to));
    // Earlier data keeps its undo wherever it goes: what holds it is saved, not
    // deleted, when it is replaced or removed later in this backup.
    if (from_disposable) created_.insert(rel(to));
    else old_inside_.insert(rel(to));
}

void BackupFolder::copy(const fs::path& from, const fs::path& to) {
    auto status = fs::symlink_status(from);
    if (from == to) return;
    if (within(to, from)) throw Failure(FailureSource::backup_service, FailureKind::protocol, "The iPhone asked to copy a folder into itself");
    clear_for(to);
    make_parents(to);
    written_.insert(rel(to));
    if (fs::is_regular_file(status)) {
        // Whatever stands at the temporary name goes first (a link itself, never
        // its target); the copy then makes a new file and fails on anything else.
        fs::path tmp = root_ / ".velmora-copy.part";
        fs::remove(tmp);
        fs::copy_file(from, tmp, fs::copy_options::none);
        note_new(to);
        fs::rename(tmp, to);
        return;
    }
    if (!fs::is_directory(status))
        throw fs::filesystem_error("copy", from, std::make_error_code(std::errc::no_such_file_or_directory));
    note_new(to);
    fs::create_directory(to);
    // Links inside are skipped: a copy never follows one.
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        fs::path dest = to / it->path().lexically_relative(from);
        auto st = it->symlink_status();
        if (fs::is_directory(st)) fs::create_directory(dest);
        else if (fs::is_regular_file(st)) fs::copy_file(it->path(), dest);
        if (fs::is_symlink(st)) it.disable_recursion_pending();
    }
}

void BackupFolder::make_dirs(const fs::path& target) {
    if (present(target)) {
        if (!fs::is_directory(fs::symlink_status(target)))
            throw fs::filesystem_error("mkdir", target, std::make_error_code(std::errc::file_exists));
        return;
    }
    make_parents(target);
    note_new(target);
    fs::create_directory(target);
}

void BackupFolder::commit() {
    finished_ = true;
    if (journal_) {
        std::fclose(journal_);
        journal_ = nullptr;
    }
    std::error_code ec;
    fs::remove_all(undo_dir_, ec);
    fs::remove(incoming_path(), ec);
}

bool BackupFolder::roll_back() {
    finished_ = true;
    if (journal_) {
        std::fclose(journal_);
        journal_ = nullptr;
    }
    std::error_code ec;
    fs::remove(incoming_path(), ec);
    fs::remove(root_ / ".velmora-copy.part", ec);
    bool complete = undo_all(steps_);
    if (complete) fs::remove_all(undo_dir_, ec);
    steps_.clear();
    return complete;
}

bool BackupFolder::undo_all(const std::vector<Step>& steps) {
    bool complete = true;
    // A folder on the way that has become a link since would take the step outside.
    auto through_link = [&](const std::string& rel_path) {
        fs::path p = root_;
        fs::path r(rel_path);
        for (auto part = r.begin(); part != r.end(); ++part) {
            if (std::next(part) == r.end()) break;
            p /= *part;
            if (is_link(p)) return true;
        }
        return false;
    };
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        std::error_code ec;
        fs::path path = root_ / it->path;
        if (through_link(it->path) || (it->kind == 'M' && through_link(it->other))) {
            complete = false;
            continue;
        }
        switch (it->kind) {
        case 'C':
            fs::remove_all(path, ec);
            break;
        case 'S': {
            fs::path slot = undo_dir_ / it->other;
            if (!present(slot)) break;  // the step never happened
            fs::remove_all(path, ec);
            if (!ec) fs::rename(slot, path, ec);
            break;
        }
        case 'M': {
            fs::path from = root_ / it->other;
            if (present(path) && !present(from)) fs::rename(path, from, ec);
            break;
        }
        default:
            break;
        }
        if (ec) complete = false;
    }
    // Proof: every piece saved is back in place, none is left in the undo folder.
    std::error_code ec;
    for (auto it = fs::directory_iterator(undo_dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename() != "journal") complete = false;
    return complete;
}

}  // namespace velmora::device
