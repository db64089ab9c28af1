// messages.csv: one record per message row, conversations in index order; a
// message's reactions in its last field, never records of their own.
#include "platform/files.h"
#include "velmora/messages_export/writer.h"

namespace velmora::messages_export::detail {

namespace {

// A message with no entry in store.attachments counts as 0, which write_csv turns into an empty
// field rather than a "0".
std::size_t attachment_count(const MessageStore& store, std::int64_t mid) {
    auto it = store.attachments.find(mid);
    return it == store.attachments.end() ? 0 : it->second.size();
}

}  // namespace

void write_csv(const std::filesystem::path& path, const MessageStore& store, Names& names, LocalClock& clock) {
    platform::StagedFile out(path);
    // The first three bytes are the UTF-8 byte order mark, by which spreadsheets recognise the
    // encoding. The literal is split because the C of Conversation is a hex digit and would
    // otherwise join the escape before it.
    std::string buf = "\xEF\xBB\xBF" "Conversation,Date,From,Service,Message,Attachments,Reactions\r\n";
    std::string scratch;
    buf.reserve(1 << 20);
    for (const auto& chat : store.chats) {
        auto rows = store.by_chat.find(chat.chat_id);
        if (rows == store.by_chat.end()) continue;
        const std::string& conv = store.conv_names.at(chat.chat_id);
        for (std::uint32_t index : rows->second) {
            const MessageRow& row = store.rows[index];
            append_csv_field(buf, conv);
            buf += ',';
            if (row.time) append_datetime(buf, clock(*row.time));
            buf += ',';
            append_csv_field(buf, names.sender(row));
            buf += ',';
            // Index 0 stands for no service. The field then stays empty but its comma is still
            // written, so the columns stay aligned.
            if (row.service) append_csv_field(buf, *store.services[row.service]);
            buf += ',';
            const MessageExtras* extras = store.extras_of(row);
            append_csv_field(buf, plain_text(row, extras, scratch));
            buf += ',';
            if (std::size_t n = attachment_count(store, row.mid)) buf += std::to_string(n);
            buf += ',';
            if (extras && !extras->reactions.empty()) append_csv_field(buf, reactions_text(*extras, names));
            buf += "\r\n";
            // The buffer goes out past 1,044,480 bytes, 4,096 short of its reserve, so that a
            // record of ordinary length fits without reallocation; a longer one just grows it.
            if (buf.size() > (1 << 20) - 4096) {
                out.write(buf);
                buf.clear();
            }
        }
    }
    out.write(buf);
    out.commit();
}

}  // namespace velmora::messages_export::detail
