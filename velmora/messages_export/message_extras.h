#pragma once
// Internal to the messages export: what newer phones add to a message, read from
// the message table's columns where the database has them: reactions (tapbacks,
// iOS 10+, emoji and sticker reactions iOS 17+), replies (thread_originator_guid,
// iOS 14+), edits and unsending (date_edited, date_retracted, message_summary_info,
// iOS 16+), send effects (expressive_send_style_id) and app cards
// (balloon_bundle_id); and the words the export shows for them. An older database
// lacks the columns and its messages have none of this. Safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/messages_export/messages_export.h"

namespace velmora::messages_export::detail {

// ---- The columns ----

// Which of the columns this file reads the message table has (PRAGMA table_info).
struct ExtraColumns {
    bool associated = false;  // associated_message_guid and _type (and the message's own guid)
    bool emoji = false;       // associated_message_emoji
    bool thread = false;      // thread_originator_guid (and guid)
    bool edited = false;      // date_edited
    bool retracted = false;   // date_retracted
    bool summary = false;     // message_summary_info
    bool effect = false;      // expressive_send_style_id
    bool balloon = false;     // balloon_bundle_id

    bool any() const { return associated || thread || edited || retracted || effect || balloon; }
};
// From the column names of the message table, in any letter case.
ExtraColumns extra_columns(const std::vector<std::string>& names);

// ---- Reactions ----

enum class ReactionKind : std::uint8_t { loved, liked, disliked, laughed, emphasized, questioned, emoji, sticker };

// associated_message_type: 2000 + k adds reaction k, 3000 + k takes it back.
struct ReactionType {
    ReactionKind kind;
    bool removal;
};
std::optional<ReactionType> reaction_type(std::int64_t associated_message_type);

// associated_message_guid: "p:N/GUID" (part N of the message), "bp:GUID" (a card,
// part 0) or a bare GUID.
struct AssociatedGuid {
    std::string_view guid;
    int part = 0;
};
AssociatedGuid parse_associated_guid(std::string_view value);

// The emoji of an emoji reaction: the associated_message_emoji column where the
// phone filled it, else the word after "Reacted " in the reaction's text. Empty
// when neither holds a short run without blanks.
std::string reaction_emoji(std::optional<std::string_view> column, std::string_view text);

struct Reaction {
    ReactionKind kind = ReactionKind::loved;
    bool from_me = false;
    std::uint32_t handle = 0;  // who reacted, as MessageRow::handle
    int part = 0;              // the part of the message reacted to
    std::int64_t mid = 0;      // the reaction's own message (a sticker is its attachment)
    std::string emoji;         // ReactionKind::emoji only
};

// One reaction message in the order of the database (date order): applied to the
// reactions already on its target. Someone's new reaction to a part replaces their
// earlier one there, as the phone shows one per person; a removal cancels that
// person's reaction of the same kind there.
void apply_reaction(std::vector<Reaction>& on_target, Reaction reaction, bool removal);

// ---- Edits ----

struct EditedVersion {
    std::string text;
    std::optional<DateTime> time;
};

// Blobs larger than this are not parsed (a phone's stay below a few KB).
inline constexpr std::size_t MAX_SUMMARY_BYTES = 256 * 1024;

// The text versions held by message_summary_info (a binary plist; "ec" maps a part
// index to that part's versions {"t": typedstream or text, "d": time}), parts in
// index order, each part oldest first. Absent when the blob cannot be read (not a
// plist, too large, too deep, no "ec"); bounded in parts, versions and text.
std::optional<std::vector<std::vector<EditedVersion>>> edit_history(std::string_view blob);

// The versions a reader has not seen: every version of every part, without the
// one that each part's history ends with when that is the text shown now.
std::vector<EditedVersion> earlier_versions(const std::vector<std::vector<EditedVersion>>& history,
                                            std::string_view current_text);

// ---- Per message ----

struct MessageExtras {
    std::vector<Reaction> reactions;       // in the order they were made
    std::optional<std::int64_t> reply_to;  // the message this one answers
    bool edited = false;
    bool unsent = false;
    std::vector<EditedVersion> earlier;  // earlier texts, oldest first (not for an unsent message)
    std::string effect;                  // expressive_send_style_id
    std::string balloon;                 // balloon_bundle_id

    bool shows_anything() const {
        return !reactions.empty() || reply_to || edited || unsent || !effect.empty() || !balloon.empty();
    }
};

// ---- Words ----

// Shown in place of the text of an unsent message, in the pages and the CSV.
inline constexpr std::string_view UNSENT_TEXT = "This message was unsent";

// "Slam", "Balloons", ...; empty for an effect this export does not know.
std::string_view effect_name(std::string_view expressive_send_style_id);
// "Sent with Slam", or "Sent with an effect".
std::string effect_text(std::string_view expressive_send_style_id);

// What an app's card is: "Link preview", "Apple Pay / Apple Cash", "Shared
// location", "Handwritten message", "Digital Touch message", "A message from
// Gamepigeon" (the app's name read from its bundle id where it reads as a name),
// else "A message from an app".
std::string app_card_label(std::string_view balloon_bundle_id);

// A reaction as a mark of text: the emoji the phone shows ("❤️", "👍", the
// reaction's own emoji) or "Sticker"; for the CSV and plain-text exports.
std::string reaction_mark(const Reaction& reaction);
// "Loved", "Liked", ..., "Reacted with 😀", "Reacted with a sticker".
std::string reaction_verb(const Reaction& reaction);

}  // namespace velmora::messages_export::detail
