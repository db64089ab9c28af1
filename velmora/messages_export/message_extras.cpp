// What newer phones add to a message: reading reactions, edits and app cards from
// their columns, and the words the export shows for them.
#include "velmora/messages_export/message_extras.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "velmora/device_backup/plist_guard.h"
#include "velmora/messages_export/message_store.h"

namespace velmora::messages_export::detail {

namespace {

// Folds only A to Z, so the result does not depend on the locale and the bytes of a multi-byte
// UTF-8 character must match exactly. Used for column names, bundle id words and the search below.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool contains_ascii_nocase(std::string_view text, std::string_view word) {
    // Checked first because substr positions beyond the end make no sense here; the loop adds to i
    // rather than subtracting sizes, so nothing unsigned can wrap. An empty word matches any text,
    // at position 0.
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (equals_ascii_nocase(text.substr(i, word.size()), word)) return true;
    return false;
}

// A short run of visible characters (an emoji, possibly joined or toned).
bool is_mark(std::string_view s) {
    // The limit is in bytes, not characters: a family emoji of four 4-byte people and three 3-byte
    // joiners takes 25 and still fits. Bytes from 0x80 up pass, which needs the unsigned cast in
    // the loop, since a signed char would make them negative and so "below" a blank.
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    return true;
}

// ---- Edit history ----

// Bounds of what one message's history may hold; a phone's stays far below.
constexpr std::size_t MAX_PARTS = 64;
// Of the same type as plist_array_get_size returns, since std::min in edit_history needs both
// arguments alike.
constexpr std::uint32_t MAX_VERSIONS = 64;
// In bytes of UTF-8; cut_text applies it to each version separately.
constexpr std::size_t MAX_VERSION_TEXT = 64 * 1024;
// Root dictionary, "ec", a part's array, a version's dictionary, and some room.
constexpr std::size_t MAX_SUMMARY_DEPTH = 16;

// plist_t is a plain void pointer, which unique_ptr cannot delete by itself, so the tree's owner
// in edit_history needs this deleter.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};

// Shortens to the limit without splitting a character. When text[65536] is the third byte of a
// 4-byte emoji, cut steps back over two continuation bytes to 65534, the emoji's first byte, and
// the resize drops the emoji whole.
std::string cut_text(std::string text) {
    if (text.size() <= MAX_VERSION_TEXT) return text;
    std::size_t cut = MAX_VERSION_TEXT;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

// Turns one entry of a part's array into a version. Without a readable "t" there is no version at
// all, while a missing or odd "d" only leaves the time empty. The nodes still belong to the tree
// held by edit_history; the text is copied out, so the result outlives that tree.
std::optional<EditedVersion> read_version(plist_t item) {
    if (plist_get_node_type(item) != PLIST_DICT) return std::nullopt;
    EditedVersion version;
    plist_t t = plist_dict_get_item(item, "t");
    if (!t) return std::nullopt;
    if (plist_get_node_type(t) == PLIST_DATA) {
        std::uint64_t length = 0;
        const char* data = plist_get_data_ptr(t, &length);
        auto text = decode_attributed_body(std::string_view(data ? data : "", data ? length : 0));
        if (!text) return std::nullopt;
        version.text = std::move(*text);
    } else if (plist_get_node_type(t) == PLIST_STRING) {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(t, &length);
        version.text = to_valid_utf8(std::string_view(text ? text : "", text ? length : 0));
    } else {
        return std::nullopt;
    }
    // Placeholders go first, so the size limit counts only text that is kept.
    version.text = cut_text(without_placeholders(std::move(version.text)));
    if (plist_t d = plist_dict_get_item(item, "d")) {
        switch (plist_get_node_type(d)) {
            case PLIST_REAL: {
                double seconds = 0;
                plist_get_real_val(d, &seconds);
                // The explicit optional<double> selects the overload for fractional seconds; the
                // integer case below selects the one for whole numbers in the same way.
                version.time = apple_time_to_datetime(std::optional<double>(seconds));
                break;
            }
            case PLIST_UINT: {
                std::uint64_t value = 0;
                plist_get_uint_val(d, &value);
                // A larger value would turn negative in the cast, so such a version keeps its text
                // and has no time.
                if (value <= static_cast<std::uint64_t>(INT64_MAX))
                    version.time =
                        apple_time_to_datetime(std::optional<std::int64_t>(static_cast<std::int64_t>(value)));
                break;
            }
            case PLIST_DATE: {
                std::int32_t sec = 0, usec = 0;
                plist_get_date_val(d, &sec, &usec);  // seconds since 2001, as the phone counts
                // The two fields join into one fractional number: sec 10 and usec 500000 give
                // 10.5.
                version.time = apple_time_to_datetime(std::optional<double>(sec + usec / 1e6));
                break;
            }
            default:
                break;
        }
    }
    return version;
}

}  // namespace

ExtraColumns extra_columns(const std::vector<std::string>& names) {
    auto has = [&](std::string_view name) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return equals_ascii_nocase(n, name); });
    };
    // Reactions and replies name their message by its GUID.
    ExtraColumns c;
    // A reaction can be used only with all three columns: its type, the GUID it points at, and the
    // guid by which the target is found.
    c.associated = has("guid") && has("associated_message_guid") && has("associated_message_type");
    // Depends on associated, as summary below depends on edited. ExtraColumns::any leaves both out
    // for that reason, so keep the dependency if these lines change.
    c.emoji = c.associated && has("associated_message_emoji");
    c.thread = has("guid") && has("thread_originator_guid");
    c.edited = has("date_edited");
    c.retracted = has("date_retracted");
    c.summary = c.edited && has("message_summary_info");
    c.effect = has("expressive_send_style_id");
    c.balloon = has("balloon_bundle_id");
    return c;
}

// The offset is cast straight to ReactionKind, so the order of that enum is part of the data
// format: 2001 is liked, 2006 emoji, 3007 a sticker taken back. Reordering the enumerators would
// silently change what stored reactions mean, and a new kind needs both ranges widened.
std::optional<ReactionType> reaction_type(std::int64_t type) {
    if (type >= 2000 && type <= 2007) return ReactionType{static_cast<ReactionKind>(type - 2000), false};
    if (type >= 3000 && type <= 3007) return ReactionType{static_cast<ReactionKind>(type - 3000), true};
    return std::nullopt;
}

// The returned guid is a view into value, so the caller must keep that string alive. "p:2/ABC"
// gives guid "ABC" and part 2; a value with neither prefix is returned whole with part 0.
AssociatedGuid parse_associated_guid(std::string_view value) {
    AssociatedGuid out{value, 0};
    if (value.rfind("bp:", 0) == 0) {
        out.guid = value.substr(3);
    } else if (value.rfind("p:", 0) == 0) {
        std::size_t slash = value.find('/');
        // "p:" without a slash has no part number; what follows the prefix is taken as the GUID.
        if (slash == std::string_view::npos) return {value.substr(2), 0};
        int part = 0;
        for (std::size_t i = 2; i < slash; ++i) {
            char c = value[i];
            // The bound is tested before the multiplication, so part never exceeds 100000 * 10 + 9
            // and cannot overflow an int. A bad or overlong number falls back to part 0, and the
            // GUID after the slash is still used.
            if (c < '0' || c > '9' || part > 100000) {
                part = 0;
                break;
            }
            part = part * 10 + (c - '0');
        }
        out.guid = value.substr(slash + 1);
        out.part = part;
    }
    return out;
}

std::string reaction_emoji(std::optional<std::string_view> column, std::string_view text) {
    if (column) {
        std::string emoji = to_valid_utf8(*column);
        // A filled column that fails is_mark is not final: the text gets its chance below.
        if (is_mark(emoji)) return emoji;
    }
    static constexpr std::string_view REACTED = "Reacted ";
    if (text.rfind(REACTED, 0) != 0) return {};
    std::string_view rest = text.substr(REACTED.size());
    // Without a blank, find gives npos and substr takes all of the rest. For "Reacted X to a
    // photo" the word is "X".
    std::string_view word = rest.substr(0, rest.find(' '));
    return is_mark(word) ? std::string(word) : std::string();
}

// Keeps at most one reaction per person and part, provided the list is changed only through here
// and in date order. With "liked" then "loved" from one handle on part 0, only "loved" stays, and
// a later removal of "liked" leaves it alone.
void apply_reaction(std::vector<Reaction>& on_target, Reaction reaction, bool removal) {
    auto same_place = [&](const Reaction& r) {
        // One's own reactions match whatever their handle says; the handle tells only other people
        // apart.
        return r.part == reaction.part && r.from_me == reaction.from_me && (r.from_me || r.handle == reaction.handle);
    };
    if (removal) {
        // Compares the kind but not the emoji, so taking back an emoji reaction removes that
        // person's emoji reaction there whichever emoji it holds.
        std::erase_if(on_target, [&](const Reaction& r) { return same_place(r) && r.kind == reaction.kind; });
        return;
    }
    // Must come before the push_back, or the new reaction would match same_place and be erased
    // too.
    std::erase_if(on_target, same_place);
    on_target.push_back(std::move(reaction));
}

std::optional<std::vector<std::vector<EditedVersion>>> edit_history(std::string_view blob) {
    // The size bound also makes the narrowing to 32 bits in plist_from_memory lossless.
    if (blob.empty() || blob.size() > MAX_SUMMARY_BYTES) return std::nullopt;
    // Has to run before the parse: the depth must be known to be small before libplist builds the
    // tree.
    if (!device_backup::plist_depth_ok(blob, MAX_SUMMARY_DEPTH)) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(blob.data(), static_cast<std::uint32_t>(blob.size()), &raw);
    // Owns the whole tree from here on, every early return included. The nodes in ec and parts are
    // borrowed from it and must not be freed or kept past this function.
    std::unique_ptr<void, PlistFree> root(raw);
    if (!root || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;
    plist_t ec = plist_dict_get_item(raw, "ec");
    if (!ec || plist_get_node_type(ec) != PLIST_DICT) return std::nullopt;

    std::vector<std::pair<long, plist_t>> parts;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(ec, &it);
    // Counts entries looked at, not parts accepted, so skipped keys use up the bound as well.
    for (std::size_t n = 0; it && n < MAX_PARTS; ++n) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(ec, it, &key, &value);
        // A null value is how the iterator reports its end.
        if (!value) {
            std::free(key);
            break;
        }
        long index = -1;
        // At most six digits, so std::stol can neither throw nor overflow. Keys that are empty,
        // signed or not numeric leave index at -1 and the entry is skipped.
        if (key && *key && std::strlen(key) <= 6 &&
            std::all_of(key, key + std::strlen(key), [](char c) { return c >= '0' && c <= '9'; }))
            index = std::stol(key);
        // plist_dict_next_item hands out a copy of the key, which the caller frees; the value
        // stays with the tree.
        std::free(key);
        if (index >= 0 && plist_get_node_type(value) == PLIST_ARRAY) parts.emplace_back(index, value);
    }
    std::free(it);
    // Sorted as numbers, since as text "10" would come before "2". Being stable, it leaves equal
    // indexes such as "1" and "01" in dictionary order.
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::vector<EditedVersion>> history;
    for (const auto& [index, array] : parts) {
        std::vector<EditedVersion> versions;
        std::uint32_t count = std::min(plist_array_get_size(array), MAX_VERSIONS);
        for (std::uint32_t i = 0; i < count; ++i)
            if (auto version = read_version(plist_array_get_item(array, i))) versions.push_back(std::move(*version));
        // Pushed even when no version was readable. The position in history is a rank, not the
        // part index: keys "0" and "3" end up at 0 and 1.
        history.push_back(std::move(versions));
    }
    return history;
}

std::vector<EditedVersion> earlier_versions(const std::vector<std::vector<EditedVersion>>& history,
                                            std::string_view current_text) {
    std::vector<EditedVersion> out;
    for (const auto& part : history) {
        std::size_t n = part.size();
        // Each part's history ends with the text it holds now.
        if (n > 0) {
            const std::string& last = part.back().text;
            // The current text covers the whole message, so a part's last version may be only a
            // piece of it, hence the find. With parts ending in "Hello" and "Bye" and a current
            // text holding both, both endings are left out. If nothing matches, the last version
            // is kept as an earlier one. The empty check matters because find("") succeeds in any
            // text.
            if (last == current_text || (!last.empty() && current_text.find(last) != std::string_view::npos)) --n;
        }
        for (std::size_t i = 0; i < n; ++i)
            if (!part[i].text.empty()) out.push_back(part[i]);
    }
    return out;
}

std::string_view effect_name(std::string_view id) {
    // Ids are compared exactly, letter case included. The returned names view string literals, so
    // they stay valid after the call.
    static constexpr std::pair<std::string_view, std::string_view> EFFECTS[] = {
        {"com.apple.MobileSMS.expressivesend.impact", "Slam"},
        {"com.apple.MobileSMS.expressivesend.loud", "Loud"},
        {"com.apple.MobileSMS.expressivesend.gentle", "Gentle"},
        {"com.apple.MobileSMS.expressivesend.invisibleink", "Invisible Ink"},
        {"com.apple.messages.effect.CKHappyBirthdayEffect", "Balloons"},
        {"com.apple.messages.effect.CKConfettiEffect", "Confetti"},
        {"com.apple.messages.effect.CKLasersEffect", "Lasers"},
        {"com.apple.messages.effect.CKFireworksEffect", "Fireworks"},
        {"com.apple.messages.effect.CKShootingStarEffect", "Shooting Star"},
        {"com.apple.messages.effect.CKHeartEffect", "Love"},
        {"com.apple.messages.effect.CKEchoEffect", "Echo"},
        {"com.apple.messages.effect.CKSpotlightEffect", "Spotlight"},
        {"com.apple.messages.effect.CKSparklesEffect", "Celebration"},
    };
    for (const auto& [key, name] : EFFECTS)
        if (key == id) return name;
    return {};
}

std::string effect_text(std::string_view id) {
    std::string_view name = effect_name(id);
    // An empty id gets the general wording as well, so call this only for a message that has an
    // effect.
    return name.empty() ? std::string("Sent with an effect") : "Sent with " + std::string(name);
}

std::string app_card_label(std::string_view bundle) {
    // "com.apple.messages.MSMessageExtensionBalloonPlugin:TEAM:app.bundle.id" names
    // an app's extension by its last part; Apple's own cards are named directly.
    static constexpr std::string_view PLUGIN = "com.apple.messages.MSMessageExtensionBalloonPlugin";
    bool plugin = bundle.rfind(PLUGIN, 0) == 0;
    std::size_t colon = bundle.find_last_of(':');
    // Without a colon the whole id is the app, which lets the comparisons below serve both plugin
    // ids and direct provider ids.
    std::string_view app = colon == std::string_view::npos ? bundle : bundle.substr(colon + 1);
    if (app == "com.apple.messages.URLBalloonProvider") return "Link preview";
    if (app == "com.apple.PassbookUIService.PeerPaymentMessagesExtension") return "Apple Pay / Apple Cash";
    if (app.rfind("com.apple.findmy", 0) == 0 || contains_ascii_nocase(app, "location")) return "Shared location";
    if (app == "com.apple.Handwriting.HandwritingProvider") return "Handwritten message";
    if (app == "com.apple.DigitalTouchBalloonProvider") return "Digital Touch message";
    // A name is derived only from a plugin id with something after a colon; app == bundle means
    // there was no colon.
    if (!plugin || app == bundle) return "A message from an app";

    // The app's own name is the last part of its bundle id that is no generic word.
    static constexpr std::string_view GENERIC[] = {
        "ext",         "extension", "messagesextension", "messageextension", "imessage", "imessageextension",
        "imessageapp", "messages",  "messagesapp",       "stickers",         "app",      "plugin"};
    // Splits at the dots, keeping empty pieces: an empty app gives one empty segment. For
    // "com.acme.chess.MessagesExtension" the loop after this drops the last segment, leaving
    // "chess" at the back and the label "A message from Chess".
    std::vector<std::string_view> segments;
    for (std::size_t start = 0; start <= app.size();) {
        std::size_t dot = app.find('.', start);
        if (dot == std::string_view::npos) dot = app.size();
        segments.push_back(app.substr(start, dot - start));
        start = dot + 1;
    }
    while (!segments.empty() && std::any_of(std::begin(GENERIC), std::end(GENERIC), [&](std::string_view g) {
        return equals_ascii_nocase(segments.back(), g);
    }))
        segments.pop_back();
    if (segments.size() < 2) return "A message from an app";  // only "com" or nothing is left
    std::string name(segments.back());
    // Only ASCII letters, digits, "-" and "_" within 40 bytes count as a readable name, and at
    // least one letter is needed, so a purely numeric segment gets the general label.
    bool letter = false, readable = !name.empty() && name.size() <= 40;
    for (char c : name) {
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        letter = letter || alpha;
        if (!alpha && !(c >= '0' && c <= '9') && c != '-' && c != '_') readable = false;
    }
    if (!readable || !letter) return "A message from an app";
    if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return "A message from " + name;
}

// An emoji reaction whose emoji could not be found still gets a visible word, so a known kind
// never yields an empty mark.
std::string reaction_mark(const Reaction& reaction) {
    switch (reaction.kind) {
        case ReactionKind::loved:
            return "\xE2\x9D\xA4\xEF\xB8\x8F";  // ❤️
        case ReactionKind::liked:
            return "\xF0\x9F\x91\x8D";  // 👍
        case ReactionKind::disliked:
            return "\xF0\x9F\x91\x8E";  // 👎
        case ReactionKind::laughed:
            return "\xF0\x9F\x98\x82";  // 😂
        case ReactionKind::emphasized:
            return "\xE2\x80\xBC\xEF\xB8\x8F";  // ‼️
        case ReactionKind::questioned:
            return "\xE2\x9D\x93";  // ❓
        case ReactionKind::emoji:
            return reaction.emoji.empty() ? std::string("Emoji") : reaction.emoji;
        case ReactionKind::sticker:
            return "Sticker";
    }
    // Reached only by a value outside the enum. With no default case, compilers can warn here and
    // in reaction_verb when a new kind is not handled.
    return {};
}

std::string reaction_verb(const Reaction& reaction) {
    switch (reaction.kind) {
        case ReactionKind::loved:
            return "Loved";
        case ReactionKind::liked:
            return "Liked";
        case ReactionKind::disliked:
            return "Disliked";
        case ReactionKind::laughed:
            return "Laughed at";
        case ReactionKind::emphasized:
            return "Emphasized";
        case ReactionKind::questioned:
            return "Questioned";
        case ReactionKind::emoji:
            // Falls back to general words when reaction_emoji found nothing, so the sentence does
            // not end after "with".
            return reaction.emoji.empty() ? std::string("Reacted with an emoji") : "Reacted with " + reaction.emoji;
        case ReactionKind::sticker:
            return "Reacted with a sticker";
    }
    return {};
}

}  // namespace velmora::messages_export::detail
