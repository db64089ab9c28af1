// A conversation as plain text beside its pages, for printing, grep and archives:
// one line per message and per attachment, later lines of a message indented
// under its first. Only text from the database goes in, never a path from it.
#include "platform/files.h"
#include "velmora/messages_export/writer.h"

namespace velmora::messages_export::detail {

namespace {

// Where the text of a message starts on its line: the width of "2024-05-18 10:42  ".
constexpr std::string_view INDENT = "                  ";

// Appends `text` as valid UTF-8 without control characters: bytes that are no
// character become U+FFFD, every line break (CR LF, CR, LF, and the Unicode line
// and paragraph separators) becomes LF followed by INDENT, tabs stay.
void append_clean(std::string& out, std::string_view text) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\r' || c == '\n') {
                // Steps over the CR of a CR LF pair, so the shared increment below passes the LF
                // and the pair gives one line break instead of two.
                if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
                out += '\n';
                out += INDENT;
            } else if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        std::uint32_t cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : c & 0x1Fu;
        // The length is tested before any following byte is read, so a sequence cut off by the end
        // of the text is rejected without reading past it.
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            ok = (b & 0xC0) == 0x80;
            // Each following byte adds its low six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028,
            // the line separator handled below.
            cp = (cp << 6) | (b & 0x3Fu);
        }
        // Well-formed bytes can still spell no character: E0 80 AF would be an overlong "/", and
        // ED A0 80 the surrogate 0xD800. Two-byte sequences need no such test, because the lowest
        // lead, C2, already gives at least 0x80.
        ok = ok && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
             !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
        if (!ok) {
            out += REPLACEMENT;
            // Moves on by a single byte, not by the expected length, so a good character after a
            // broken lead survives: E2 41 gives U+FFFD and then "A".
            ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) {
            out += '\n';
            out += INDENT;
        } else if (cp >= 0xA0) {  // C1 controls left out
            out.append(text.substr(i, len));
        }
        i += len;
    }
}

// The text for a missing time is padded to 16 characters, the width of "2024-05-18 10:42", so
// senders line up in dated and undated lines alike. Changing either width means changing INDENT
// too.
void append_when(std::string& out, const std::optional<LocalTime>& t) {
    if (!t) {
        out += "unknown date    ";
        return;
    }
    append_date(out, *t);
    out += ' ';
    out += static_cast<char>('0' + t->hour / 10);
    out += static_cast<char>('0' + t->hour % 10);
    out += ':';
    out += static_cast<char>('0' + t->minute / 10);
    out += static_cast<char>('0' + t->minute % 10);
}

// Returns a view into `rel`, so the string behind it must outlive the result. A path without a
// slash comes back whole.
std::string_view last_component(std::string_view rel) {
    std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// A note line under a message: INDENT, "(", the note, ")".
template <class Fill>
void append_note(std::string& out, Fill fill) {
    out += INDENT;
    out += '(';
    // `fill` takes no argument and must append to the same string as `out`, or its text lands
    // outside the parentheses.
    fill();
    out += ")\n";
}

void append_notes(std::string& out, const MessageExtras& extras, const std::vector<std::uint32_t>& rows,
                  const std::unordered_map<std::int64_t, std::size_t>& positions, const MessageStore& store,
                  Names& senders, LocalClock& clock) {
    if (extras.reply_to)
        if (auto at = positions.find(*extras.reply_to); at != positions.end()) {
            // Two steps of lookup: `positions` gives a place in `rows`, and `rows` gives the place
            // in `store.rows`. The map must therefore be built from this same `rows`. A reply
            // whose original is not in the map gets no note.
            const MessageRow& original = store.rows[rows[at->second]];
            append_note(out, [&] {
                out += "reply to ";
                append_clean(out, senders.sender(original));
                out += ": ";
                append_clean(out, reply_quote(original, store));
            });
        }
    if (!extras.effect.empty()) append_note(out, [&] { out += effect_text(extras.effect); });
    // An unsent message shows neither the edited mark nor its earlier versions, even when both are
    // recorded.
    if (extras.edited && !extras.unsent) {
        append_note(out, [&] { out += "edited"; });
        for (const EditedVersion& v : extras.earlier)
            append_note(out, [&] {
                out += "earlier";
                if (v.time) {
                    out += ", ";
                    append_when(out, clock(*v.time));
                }
                out += ": ";
                append_clean(out, v.text);
            });
    }
    if (!extras.reactions.empty()) append_note(out, [&] {
            out += "reactions: ";
            append_clean(out, reactions_text(extras, senders));
        });
}

}  // namespace

// Writes the messages in the order of `rows`, which is not sorted here. Each message puts out its
// attachment lines, then its text, then its notes.
void write_conversation_text(const std::filesystem::path& path, const std::string& conversation,
                             const std::vector<std::uint32_t>& rows,
                             const std::unordered_map<std::int64_t, std::size_t>& positions,
                             const MessageStore& store, const Extraction& media, Names& senders, LocalClock& clock) {
    platform::StagedFile file(path);
    std::string text;
    append_clean(text, conversation);
    text += '\n';
    auto count = static_cast<std::int64_t>(rows.size());
    text += std::to_string(count);
    text += ' ';
    text += noun(count, "message", "messages");
    text += "\n\n";
    for (std::uint32_t r : rows) {
        const MessageRow& row = store.rows[r];
        std::optional<LocalTime> local;
        if (row.time) local = clock(*row.time);
        // Called once for each attachment and once for the text, so a message with two attachments
        // and text gives three lines, each with its own date and sender.
        auto line = [&] {
            append_when(text, local);
            text += "  ";
            append_clean(text, senders.sender(row));
            text += ": ";
        };
        if (auto atts = store.attachments.find(row.mid); atts != store.attachments.end()) {
            for (const auto& att : atts->second) {
                line();
                // An attachment without a file name takes the same end value as one that was not
                // extracted, so one test covers both.
                auto rel = att.filename ? media.extracted.find(*att.filename) : media.extracted.end();
                if (rel == media.extracted.end()) {
                    text += "[attachment not in backup]\n";
                } else {
                    // The name the export gave the file, which the file system took.
                    text += "[attachment: ";
                    append_clean(text, last_component(rel->second));
                    text += "]\n";
                }
            }
        }
        const MessageExtras* extras = store.extras_of(row);
        // Declared outside the call because `shown` may be a view into it and is still read below.
        std::string scratch;
        std::string_view shown = plain_text(row, extras, scratch);
        if (!shown.empty()) {
            line();
            append_clean(text, shown);
            text += '\n';
        }
        if (extras) append_notes(text, *extras, rows, positions, store, senders, clock);
        // The buffer is emptied to the file once it passes 1 MiB (1 << 20 = 1,048,576 bytes),
        // which keeps long conversations out of memory. The test comes after a whole message, so
        // the buffer can grow beyond that.
        if (text.size() > (1 << 20)) {
            file.write(text);
            text.clear();
        }
    }
    // Writes what is left since the last flush; the commit must follow it, or the tail would be
    // missing.
    file.write(text);
    file.commit();
}

}  // namespace velmora::messages_export::detail
