#pragma once
// The host side's view of one phone's backup folder, <backup_dir>/<udid>, while the
// backup service changes it.
//
// Every path the phone names goes through `resolve`, which keeps it inside the UDID
// folder: no absolute paths, no "..", no backslashes or NULs, and no component that
// is a link on the host. Every change (a received file, a move, a removal, a copy, a
// new folder) is journaled: what it replaces or removes is first moved into the undo
// folder <backup_dir>/<udid>.velmora-undo, and the journal file there names each step.
// `roll_back` puts the UDID folder back as it was before the first change, so a
// backup that fails half-way (full disk, phone unplugged) leaves the earlier backup
// usable; `commit` drops the undo folder. A journal left behind by a process that was
// cut off is rolled back by the next `BackupFolder` of that phone. The undo folder
// goes only once a roll-back has put every saved piece back; otherwise it stays,
// and the failure says where. Old data moved into something this backup made is
// saved, never deleted, whatever comes after. The journal is read as untrusted (it
// may lie on a drive someone else prepared): its paths are confined like the phone's,
// and nothing in the backup folder is written through a link.
//
// Threading: one object belongs to one backup on one thread.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora::device {

class BackupFolder {
public:
    // Throws a backup_service Failure for a UDID that cannot name a folder, a UDID or
    // undo folder that is a link, and an earlier journal that cannot be rolled back
    // completely (its undo folder is then kept).
    BackupFolder(std::filesystem::path backup_dir, std::string udid);
    ~BackupFolder();
    BackupFolder(const BackupFolder&) = delete;
    BackupFolder& operator=(const BackupFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // The host path of a phone path ("<udid>/ab/abcdef..." relative to the backup
    // folder). Throws a backup_service Failure for a path that would leave the UDID
    // folder or pass through a link.
    std::filesystem::path resolve(std::string_view phone_path) const;
    // The same for a path the phone wants changed (written, moved, removed, copied
    // onto): never the UDID folder itself.
    std::filesystem::path resolve_target(std::string_view phone_path) const;

    // A temporary file for one incoming file, in the UDID folder; never a final name.
    std::filesystem::path incoming_path() const { return root_ / ".velmora-incoming.part"; }

    // Moves the finished temporary file `tmp` to `target` (creating missing folders).
    void install(const std::filesystem::path& tmp, const std::filesystem::path& target);
    // Removes a file or a folder with its contents; a missing path is no error.
    void remove(const std::filesystem::path& target);
    // Renames `from` to `to`, replacing what `to` held. A folder never goes into itself.
    void move(const std::filesystem::path& from, const std::filesystem::path& to);
    // Copies a file or a folder tree (links are skipped), replacing what `to` held.
    // A folder is never copied into itself.
    void copy(const std::filesystem::path& from, const std::filesystem::path& to);
    // Creates a folder and its missing parents.
    void make_dirs(const std::filesystem::path& target);

    // Keeps every change and drops the undo folder.
    void commit();
    // Undoes every change since construction, newest first (best effort: a step that
    // fails does not stop the others). Called by the destructor unless committed.
    // True when everything was put back; false leaves the undo folder in place.
    bool roll_back();
    const std::filesystem::path& undo_dir() const { return undo_dir_; }

    // The paths (relative to the UDID folder) this backup wrote or replaced.
    bool wrote(const std::string& rel_path) const { return written_.count(rel_path) > 0; }

private:
    struct Step {
        char kind;             // 'C' created, 'S' saved to undo slot, 'M' moved
        std::string path;      // relative to root_
        std::string other;     // 'S': the undo slot; 'M': the source
    };

    std::string rel(const std::filesystem::path& p) const;
    void record(Step step);
    void ensure_journal();
    bool is_new(const std::filesystem::path& target) const;  // made (or inside what was made) by this backup
    bool holds_old(const std::filesystem::path& target) const;  // earlier data was moved there or below
    bool disposable(const std::filesystem::path& target) const { return is_new(target) && !holds_old(target); }
    void save_existing(const std::filesystem::path& target);  // moves it into the undo folder
    void clear_for(const std::filesystem::path& target);      // frees a name that is about to be replaced
    void note_new(const std::filesystem::path& target);
    void make_parents(const std::filesystem::path& target);
    void forget_dirs(const std::filesystem::path& target);  // drops cached folders at and below it
    // True when every step could be undone and every saved piece is back.
    bool undo_all(const std::vector<Step>& steps);
    // The journal's steps up to its first torn or unconfined one; `complete` false
    // when one was left out.
    std::vector<Step> read_journal(const std::filesystem::path& file, bool& complete) const;
    bool confined(const std::string& rel_path) const;

    std::filesystem::path backup_dir_;
    std::filesystem::path root_;
    std::filesystem::path undo_dir_;
    std::vector<Step> steps_;
    std::unordered_set<std::string> created_;  // made during this backup: no undo copy needed
    std::unordered_set<std::string> old_inside_;  // where earlier data was moved to
    std::unordered_set<std::string> written_;
    mutable std::unordered_set<std::filesystem::path::string_type> safe_dirs_;  // host folders already seen to be no link
    std::FILE* journal_ = nullptr;
    std::uint64_t next_slot_ = 0;
    bool finished_ = false;
};

}  // namespace velmora::device
