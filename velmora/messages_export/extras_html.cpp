// What newer phones add to a message, as a conversation page shows it: the quote
// of the message a reply answers, an app's card, "This message was unsent", the
// send effect, "Edited" with the earlier versions, and the reactions under the
// message; and the plain-text forms of the same for the CSV.
#include <algorithm>
#include <vector>

#include "velmora/messages_export/heic_preview.h"
#include "velmora/messages_export/writer.h"

namespace velmora::messages_export::detail {

namespace {

// Characters of the original a reply quotes.
constexpr std::size_t QUOTE_CHARS = 80;

// The first QUOTE_CHARS characters of `text` on one line, "…" when cut.
std::string short_quote(std::string_view text) {
    std::string out;
    std::size_t chars = 0, i = 0;
    bool space = false;
    for (; i < text.size() && chars < QUOTE_CHARS; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n' || c == '\t') {
            // A run of breaks and tabs is held as one pending space, written only when another
            // character follows. Breaks at the start are dropped, and "a\r\n\nb" becomes "a b",
            // counted as 3 characters.
            space = !out.empty();
            continue;
        }
        if (space) {
            out += ' ';
            ++chars;
            space = false;
        }
        // UTF-8 continuation bytes have 10 as their top bits and are not counted, so the two bytes
        // C3 A9 of "é" count once, at C3.
        if ((c & 0xC0) != 0x80) ++chars;
        out += static_cast<char>(c);
    }
    // Finish the character under way.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) out += text[i++];
    // Bytes are left over only when the loop stopped at the limit, so a text of exactly 80
    // characters gets no ellipsis.
    if (i < text.size()) out += "\xE2\x80\xA6";
    return out;
}

// Reactions of one kind (one emoji) shown as one mark with every name beside it;
// each sticker is a mark of its own.
struct MarkGroup {
    // Both members point into the message's reactions vector, which must stay unchanged while the
    // groups are in use. The first reaction supplies the kind and emoji for the whole group and is
    // also the first entry of `all`.
    const Reaction* first;
    std::vector<const Reaction*> all;
};

// Draws the mark alone and hides it from screen readers; append_reactions writes the same meaning
// in words beside it. The heart and thumb only refer to symbols by id, so the page must also
// contain REACTION_SYMBOLS.
void append_mark(std::string& page, const Reaction& r, const Extraction& media, const MessageStore& store) {
    switch (r.kind) {
        case ReactionKind::loved:
            page += "<svg class='ico reaction-icon reaction-heart' aria-hidden='true'><use href='#r-heart'/></svg>";
            return;
        case ReactionKind::liked:
            page += "<svg class='ico reaction-icon' aria-hidden='true'><use href='#r-thumb'/></svg>";
            return;
        case ReactionKind::disliked:
            // The same thumb as for a like, turned by 180 degrees through the reaction-down style.
            page += "<svg class='ico reaction-icon reaction-down' aria-hidden='true'><use href='#r-thumb'/></svg>";
            return;
        case ReactionKind::laughed:
            page += "<b class='reaction-glyph' aria-hidden='true'>HA HA</b>";
            return;
        case ReactionKind::emphasized:
            page += "<b class='reaction-glyph' aria-hidden='true'>!!</b>";
            return;
        case ReactionKind::questioned:
            page += "<b class='reaction-glyph' aria-hidden='true'>?</b>";
            return;
        case ReactionKind::emoji:
            if (r.emoji.empty()) {
                page += "<b class='reaction-glyph' aria-hidden='true'>Emoji</b>";
                return;
            }
            page += "<span class='reaction-emoji' aria-hidden='true'>";
            append_escaped(page, r.emoji);
            page += "</span>";
            return;
        case ReactionKind::sticker:
            // The sticker is the reaction's attachment; shown where it was extracted as a picture.
            if (auto atts = store.attachments.find(r.mid); atts != store.attachments.end())
                for (const auto& att : atts->second) {
                    // An attachment without a file name, or one that was not extracted, is passed
                    // over and the next is tried.
                    auto rel = att.filename ? media.extracted.find(*att.filename) : media.extracted.end();
                    if (rel == media.extracted.end()) continue;
                    auto preview = media.previews.find(*att.filename);
                    // A HEIC picture counts only when it has a JPEG preview, since many browsers
                    // cannot show HEIC itself. An attachment with no MIME type is not taken for a
                    // picture.
                    bool picture = att.mime_type && att.mime_type->rfind("image/", 0) == 0 &&
                                   (preview != media.previews.end() || !is_heic(rel->second, att.mime_type));
                    if (!picture) continue;
                    // Extracted paths are relative to the export folder, so the link first climbs
                    // one level from the page's own folder.
                    page += "<img class='reaction-sticker' alt='' src='../";
                    append_link(page, preview != media.previews.end() ? preview->second : rel->second);
                    page += "'>";
                    return;
                }
            page += "<b class='reaction-glyph' aria-hidden='true'>Sticker</b>";
            return;
    }
}

void append_reactions(std::string& page, const MessageExtras& extras, const Extraction& media, Names& names,
                      const MessageStore& store) {
    // Groups stay in the order their first reaction came. Loved by A, liked by B and loved by C
    // give two marks: a heart with "A, C", then a thumb with "B".
    std::vector<MarkGroup> groups;
    for (const Reaction& r : extras.reactions) {
        auto same = std::find_if(groups.begin(), groups.end(), [&](const MarkGroup& g) {
            // A sticker matches no group, so it always starts its own. Comparing the emoji as well
            // keeps two different emoji apart although their kind is the same.
            return r.kind != ReactionKind::sticker && g.first->kind == r.kind && g.first->emoji == r.emoji;
        });
        if (same == groups.end())
            groups.push_back({&r, {&r}});
        else
            same->all.push_back(&r);
    }
    page += "\r\n<div class='reactions'>";
    for (const MarkGroup& g : groups) {
        std::string who;
        for (const Reaction* r : g.all) {
            if (!who.empty()) who += ", ";
            who += names.of(r->from_me, r->handle);
        }
        page += "<span class='reaction' title='";
        append_escaped(page, reaction_verb(*g.first) + " by " + who);
        page += "'>";
        append_mark(page, *g.first, media, store);
        // The verb is clipped out of sight by extras_css but still read aloud, which makes up for
        // the mark being hidden from screen readers.
        page += "<span class='reaction-who'><span class='reaction-verb'>";
        append_escaped(page, reaction_verb(*g.first));
        page += " by </span>";
        append_escaped(page, who);
        page += "</span></span>";
    }
    page += "</div>";
}

}  // namespace

const char* const REACTION_SYMBOLS =
    "<svg class='defs' aria-hidden='true'>"
    "<symbol id='r-heart' viewBox='0 0 24 24'><path d='M12 20.5s-7.6-4.6-9.4-9.3C1.4 8 3.3 4.5 6.8 4.5c2.2 0 "
    "3.7 1.3 5.2 3.1 1.5-1.8 3-3.1 5.2-3.1 3.5 0 5.4 3.5 4.2 6.7-1.8 4.7-9.4 9.3-9.4 9.3z'/></symbol>"
    "<symbol id='r-thumb' viewBox='0 0 24 24'><path d='M7 10.5v9.5M7 10.5l3.6-7a2 2 0 0 1 3.3 2.1L13 9.5h5.5a2 2 0 0 "
    "1 2 2.4l-1.3 6.5a2 2 0 0 1-2 1.6H7H4.5a1 1 0 0 1-1-1v-7.5a1 1 0 0 1 1-1z'/></symbol></svg>";

// The class names here must match those the functions of this file write. The verb is clipped to
// one pixel rather than given display:none, which would silence it for screen readers too.
const std::string& extras_css() {
    static const std::string css =
        ".reactions{display:flex;flex-wrap:wrap;gap:4px;margin:0 6px 2px}\r\n"
        ".reaction{display:inline-flex;align-items:center;gap:4px;font-size:.75rem;line-height:1.6;background:#fff;"
        "color:#3a3a3c;border:1px solid #d1d1d6;border-radius:12px;padding:0 8px}\r\n"
        ".reaction-verb{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 "
        "0);white-space:nowrap}\r\n"
        ".reaction-icon{color:#007aff}\r\n"
        ".reaction-heart{color:#ff2d55;fill:currentColor}\r\n"
        ".reaction-down{transform:rotate(180deg)}\r\n"
        ".reaction-glyph{font-size:.68rem;font-weight:800;color:#007aff}\r\n"
        ".reaction-sticker{height:1.6em;width:auto;vertical-align:middle}\r\n"
        ".reply-quote{display:block;max-width:70%;box-sizing:border-box;margin:2px 0;padding:2px 10px;"
        "border-left:3px solid #c7c7cc;color:#636366;font-size:.8rem;white-space:nowrap;overflow:hidden;"
        "text-overflow:ellipsis}\r\n"
        ".reply-quote-who{font-weight:600}\r\n"
        ".app-card{max-width:70%;box-sizing:border-box;margin:2px 0;padding:6px 14px;border-radius:12px;"
        "background:#fff;border:1px solid #d1d1d6;color:#3a3a3c;font-size:.8rem;font-weight:600}\r\n"
        ".unsent{max-width:70%;box-sizing:border-box;margin:2px 0;padding:6px 14px;border:1px dashed #aeaeb2;"
        "border-radius:18px;color:#636366;font-style:italic;font-size:.85rem}\r\n"
        ".effect{font-size:.72rem;color:#636366;margin:0 6px}\r\n"
        ".edited{font-size:.72rem;color:#636366;margin:0 6px}\r\n"
        ".edited summary{cursor:pointer;color:#007aff}\r\n"
        ".edited-version{max-width:420px;margin:2px 0;padding:2px 10px;border-left:3px solid #c7c7cc;"
        "white-space:pre-wrap;overflow-wrap:break-word;text-align:left;color:#3a3a3c}\r\n"
        ".edited-time{color:#636366;margin-right:6px}\r\n";
    return css;
}

// Unsent wins over any text still stored, and an app's label is used only when the row has no
// text. The returned view may point into the row or into `scratch`, so use it before either
// changes or `scratch` is passed in again.
std::string_view plain_text(const MessageRow& row, const MessageExtras* extras, std::string& scratch) {
    if (!extras) return row.text;
    if (extras->unsent) return UNSENT_TEXT;
    if (row.text.empty() && !extras->balloon.empty()) {
        scratch = app_card_label(extras->balloon);
        return scratch;
    }
    return row.text;
}

// Unlike the page, the CSV does not group: each reaction gives its own mark and name, in stored
// order, joined by "; ".
std::string reactions_text(const MessageExtras& extras, Names& names) {
    std::string out;
    for (const Reaction& r : extras.reactions) {
        if (!out.empty()) out += "; ";
        out += reaction_mark(r);
        out += ' ';
        out += names.of(r.from_me, r.handle);
    }
    return out;
}

// `scratch` may back the view, but short_quote returns a string of its own, so nothing points to
// it after the return. An original with no text is quoted as "Attachment" or "Message", so the
// link is not left blank.
std::string reply_quote(const MessageRow& original, const MessageStore& store) {
    std::string scratch;
    std::string_view text = plain_text(original, store.extras_of(original), scratch);
    if (text.empty()) text = store.attachments.contains(original.mid) ? "Attachment" : "Message";
    return short_quote(text);
}

// The link goes to the original's anchor on the page named by `page_name`: mid 42 gives "#m42".
// The element showing that message must carry the same id, or the link opens the page without
// finding its place.
void append_reply_quote(std::string& page, std::string_view page_name, const MessageRow& original,
                        const MessageStore& store, Names& names) {
    page += "\r\n<a class='reply-quote' href='";
    append_link(page, page_name);
    page += "#m" + std::to_string(original.mid) + "'><span class='reply-quote-who'>";
    append_escaped(page, names.sender(original));
    page += ":</span> ";
    append_escaped(page, reply_quote(original, store));
    page += "</a>";
}

// The label comes from app_card_label, as in plain_text, so page and CSV name the app alike.
void append_app_card(std::string& page, const MessageExtras& extras) {
    page += "\r\n<div class='app-card'>";
    append_escaped(page, app_card_label(extras.balloon));
    page += "</div>";
}

void append_unsent(std::string& page) {
    page += "\r\n<div class='unsent'>";
    // Written without escaping, so UNSENT_TEXT must stay free of markup characters.
    page += UNSENT_TEXT;
    page += "</div>";
}

// Adds the effect, the edit history and the reactions, in that order, each only when the message
// has it.
void append_after_text(std::string& page, const MessageExtras& extras, const Extraction& media, Names& names,
                       LocalClock& clock, const MessageStore& store) {
    if (!extras.effect.empty()) {
        page += "\r\n<div class='effect'>";
        append_escaped(page, effect_text(extras.effect));
        page += "</div>";
    }
    // An unsent message gets no edit history, so its earlier versions do not appear here.
    if (extras.edited && !extras.unsent) {
        // With no earlier version stored there is nothing to unfold, so a plain label replaces the
        // details element.
        if (extras.earlier.empty()) {
            page += "\r\n<div class='edited'>Edited</div>";
        } else {
            page += "\r\n<details class='edited'><summary>Edited</summary>";
            for (const EditedVersion& v : extras.earlier) {
                page += "<div class='edited-version'><span class='edited-time'>";
                // A version without a time keeps an empty span and still shows its text.
                if (v.time) append_time12(page, clock(*v.time));
                page += "</span>";
                append_escaped(page, v.text);
                page += "</div>";
            }
            page += "</details>";
        }
    }
    // append_reactions writes its container even for an empty list, so the check belongs here.
    if (!extras.reactions.empty()) append_reactions(page, extras, media, names, store);
}

}  // namespace velmora::messages_export::detail
