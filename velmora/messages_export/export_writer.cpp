// The messages export from start to end: the export folders, the reading stage,
// then attachments, messages.csv, the pages with their plain-text copies and the
// index. Runs on the calling thread.
#include <optional>

#include "velmora/device_backup/device_backup.h"
#include "platform/files.h"
#include "velmora/messages_export/contact_photos.h"
#include "velmora/messages_export/message_store.h"
#include "velmora/messages_export/writer.h"
#include "platform/utf8_path.h"

namespace velmora::messages_export {

namespace fs = std::filesystem;
using detail::LocalClock;
using detail::MessageStore;

namespace detail {

const std::string& Names::sender(const MessageRow& row) { return of(row.from_me, row.handle); }

const std::string& Names::of(bool from_me, std::uint32_t handle) {
    static const std::string me = "Me";
    if (from_me) return me;
    auto& slot = senders[handle];
    if (!slot) {
        const auto& h = store.handles[handle];
        slot = display_name_for_handle(h ? std::optional<std::string_view>(*h) : std::nullopt, store.contacts);
    }
    return *slot;
}

}  // namespace detail

nlohmann::ordered_json to_json(const ExportResult& r) {
    nlohmann::ordered_json folders = nlohmann::ordered_json::object();
    for (const auto& [name, n] : r.media_folders) folders[name] = n;
    return {{"messages", r.messages}, {"conversations", r.conversations}, {"csv", r.csv},
            {"index", r.index},       {"media", r.media},                 {"media_folders", folders}};
}

ExportResult export_messages(const fs::path& backup_root, const fs::path& export_dir, const std::string& password,
                             const ProgressCallback& progress, bool split_attachments,
                             const std::optional<std::string>& media_layout) {
    auto report = [&](std::optional<double> pct, const std::string& message) {
        if (progress) progress(pct, message, ProgressStats{});
    };
    std::string layout = media_layout.value_or("");
    if (layout != "bundled" && layout != "by_contact" && layout != "by_type")
        layout = split_attachments ? "by_contact" : "bundled";

    fs::create_directories(export_dir);
    // Everything below the export folder is written without following links.
    platform::make_folders_below(export_dir, "conversations");
    platform::make_folders_below(export_dir, detail::TEXT_FOLDER);

    report(91.0, password.empty() ? "Opening backup..." : "Opening backup (decrypting)...");
    auto backup = device_backup::Backup::open(backup_root, password);
    MessageStore store;
    {
        device_backup::Entry sms = backup->fetch(SMS_DOMAIN, SMS_PATH);
        // An unencrypted backup's file is read in place (immutable, never written);
        // an encrypted one is decrypted into a private copy that goes with this scope.
        fs::path db_path = backup->path_in_place(sms);
        std::optional<detail::TempFile> copy;
        if (db_path.empty()) {
            copy.emplace(".db");
            backup->extract_to(sms, copy->path());
            db_path = copy->path();
        }

        report(93.0, "Reading contacts and conversations...");
        store.contacts = load_contacts(*backup);
        detail::query_store(db_path, store);
    }

    report(95.0, "Extracting attachments...");
    detail::Extraction media = detail::extract_attachments(*backup, store, export_dir, layout);

    detail::ContactPhotos photos = detail::write_contact_photos(*backup, export_dir);

    report(97.0, "Writing HTML and CSV files...");
    detail::Names names(store);
    LocalClock clock;
    ExportResult result;
    result.csv = (export_dir / "messages.csv").string();
    result.index = (export_dir / "index.html").string();
    detail::write_csv(platform::utf8_path(result.csv), store, names, clock);
    detail::PagesWritten pages = detail::write_pages(export_dir, store, media, photos, names, clock);

    for (const auto& [folder, n] : media.counts) result.media += n;
    result.media_folders = media.counts;
    if (result.media > 0) {
        std::string breakdown;
        for (const auto& [folder, n] : media.counts) {
            if (!breakdown.empty()) breakdown += ", ";
            // Files with no sub-folder are counted under the empty name, as media_folders has them.
            breakdown += std::to_string(n) + " in " + folder;
        }
        report(std::nullopt, "Message media saved: " + breakdown);
    }
    result.messages = pages.messages;
    result.conversations = pages.conversations;
    return result;
}

}  // namespace velmora::messages_export
