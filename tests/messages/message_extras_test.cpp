// What newer phones add to a message, read from its columns: reaction types and
// targets, emoji, the order reactions apply in, edit histories (and plists that
// must not be trusted), effect and app-card names.
#include <gtest/gtest.h>

#include <plist/plist.h>

#include "tests/support/backup_builder.h"
#include "tests/support/deep_plist.h"
#include "velmora/messages_export/message_extras.h"

namespace velmora::messages_export::detail {
namespace {

// Takes over `p` and frees it with everything in it, so callers pass a tree they no longer need.
// The length is passed to the string because a binary plist may contain NUL bytes, and the copy is
// made before the buffer is freed.
std::string bin(plist_t p) {
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(p, &out, &length);
    std::string s(out, length);
    std::free(out);
    plist_free(p);
    return s;
}

TEST(MessageExtras, ColumnsAreReadOnlyWhereTheTableHasThem) {
    // Columns that tables of any age have switch nothing on.
    ExtraColumns none = extra_columns({"ROWID", "guid", "text", "date"});
    EXPECT_FALSE(none.any());
    ExtraColumns ios14 = extra_columns({"ROWID", "guid", "associated_message_guid", "associated_message_type",
                                        "thread_originator_guid", "balloon_bundle_id", "expressive_send_style_id"});
    EXPECT_TRUE(ios14.associated && ios14.thread && ios14.balloon && ios14.effect);
    EXPECT_FALSE(ios14.edited || ios14.retracted || ios14.summary || ios14.emoji);
    // The capitals are deliberate: SQL column names do not depend on case, so the lookup must not
    // either.
    ExtraColumns ios17 = extra_columns({"guid", "ASSOCIATED_MESSAGE_GUID", "associated_message_type", "date_edited",
                                        "date_retracted", "message_summary_info", "associated_message_emoji"});
    EXPECT_TRUE(ios17.associated && ios17.emoji && ios17.edited && ios17.retracted && ios17.summary);
    // Without the message's own GUID nothing can be found by one.
    EXPECT_FALSE(extra_columns({"associated_message_guid", "associated_message_type", "thread_originator_guid"}).any());
}

TEST(MessageExtras, ReactionTypesAndTargets) {
    // The refused numbers include the edges of the ranges: 1999 lies just below the first
    // reaction, 2008 and 3008 just past the last ones.
    EXPECT_FALSE(reaction_type(0));
    EXPECT_FALSE(reaction_type(1000));
    EXPECT_FALSE(reaction_type(1999));
    EXPECT_FALSE(reaction_type(2008));
    EXPECT_FALSE(reaction_type(3008));
    // An ASSERT, because the lines below dereference the result and must not run on an empty one.
    ASSERT_TRUE(reaction_type(2000));
    EXPECT_EQ(reaction_type(2000)->kind, ReactionKind::loved);
    EXPECT_FALSE(reaction_type(2000)->removal);
    EXPECT_EQ(reaction_type(2007)->kind, ReactionKind::sticker);
    EXPECT_EQ(reaction_type(3006)->kind, ReactionKind::emoji);
    EXPECT_TRUE(reaction_type(3006)->removal);

    // Joins both fields into one string, so that a single comparison covers the GUID and the part.
    auto target = [](std::string_view v) {
        AssociatedGuid g = parse_associated_guid(v);
        return std::string(g.guid) + "|" + std::to_string(g.part);
    };
    EXPECT_EQ(target("p:0/ABC-1"), "ABC-1|0");
    EXPECT_EQ(target("p:1/ABC-1"), "ABC-1|1");
    EXPECT_EQ(target("p:12/ABC-1"), "ABC-1|12");
    EXPECT_EQ(target("bp:ABC-1"), "ABC-1|0");
    EXPECT_EQ(target("ABC-1"), "ABC-1|0");
    // A part number that cannot be read falls back to 0 and the GUID is still used, so the
    // reaction keeps its target. This covers a part that is no number, one too large for 32 bits,
    // and a prefix without a slash.
    EXPECT_EQ(target("p:x/ABC-1"), "ABC-1|0");
    EXPECT_EQ(target("p:99999999999/ABC-1"), "ABC-1|0");
    EXPECT_EQ(target("p:ABC-1"), "ABC-1|0");
    EXPECT_EQ(target(""), "|0");
}

TEST(MessageExtras, EmojiFromItsColumnElseFromTheText) {
    // `family` is three emoji tied by zero-width joiners, 4 + 3 + 4 + 3 + 4 = 18 bytes, and must
    // come back whole, not cut after the first person.
    const std::string party = "\xF0\x9F\x8E\x89",
                      family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    EXPECT_EQ(reaction_emoji(party, "Reacted x to y"), party);
    EXPECT_EQ(reaction_emoji(std::nullopt, "Reacted " + family + " to \xE2\x80\x9Chi\xE2\x80\x9D"), family);
    // An empty column, or one with a space in it, is not taken as an emoji, and the text is used
    // as if the column were missing.
    EXPECT_EQ(reaction_emoji(std::string_view(""), "Reacted " + party + " to it"), party);
    EXPECT_EQ(reaction_emoji(std::string_view("a b"), "Reacted " + party + " to it"), party);
    // Forty letters are too long for an emoji, and "Loved it" does not begin with "Reacted", so
    // neither source gives one.
    EXPECT_EQ(reaction_emoji(std::string(40, 'x'), "Loved it"), "");
    EXPECT_EQ(reaction_emoji(std::nullopt, "Loved \xE2\x80\x9Chi\xE2\x80\x9D"), "");
    EXPECT_EQ(reaction_emoji(std::nullopt, "Reacted "), "");
    // The lone invalid byte becomes U+FFFD, so what comes out is valid UTF-8.
    EXPECT_EQ(reaction_emoji(std::string_view("\xFF"), ""), "\xEF\xBF\xBD");  // made valid, then shown escaped
}

TEST(MessageExtras, LaterReactionsReplaceAndRemovalsCancel) {
    std::vector<Reaction> on;
    auto r = [](ReactionKind kind, bool me, std::uint32_t handle, int part = 0) {
        Reaction x;
        x.kind = kind;
        x.from_me = me;
        x.handle = handle;
        x.part = part;
        return x;
    };
    // A reaction is identified by its sender and the message part, so one sender can hold one on
    // each part. These four calls use four different pairs, and nothing is replaced yet.
    apply_reaction(on, r(ReactionKind::loved, false, 1), false);
    apply_reaction(on, r(ReactionKind::liked, true, 1), false);  // me, though the handle is the chat's
    apply_reaction(on, r(ReactionKind::laughed, false, 2), false);
    apply_reaction(on, r(ReactionKind::loved, false, 2, 1), false);  // another part
    ASSERT_EQ(on.size(), 4u);
    // The old entry is removed and the new one goes to the end, which is why the dislike is at
    // index 2 below and not in the place of the laugh.
    apply_reaction(on, r(ReactionKind::disliked, false, 2), false);  // replaces 2's laugh on part 0
    // A removal must match the kind as well: sender 1 has "loved" on this part, so taking back
    // "liked" leaves it there.
    apply_reaction(on, r(ReactionKind::liked, false, 1), true);      // 1 never liked: nothing
    apply_reaction(on, r(ReactionKind::liked, true, 7), true);       // my like goes, whatever the handle
    ASSERT_EQ(on.size(), 3u);
    EXPECT_EQ(on[0].kind, ReactionKind::loved);
    EXPECT_EQ(on[0].handle, 1u);
    EXPECT_EQ(on[1].kind, ReactionKind::loved);
    EXPECT_EQ(on[1].part, 1);
    EXPECT_EQ(on[2].kind, ReactionKind::disliked);
    // Each removal now names the right sender, part and kind, and the list ends up empty.
    apply_reaction(on, r(ReactionKind::loved, false, 1), true);
    apply_reaction(on, r(ReactionKind::loved, false, 2, 1), true);
    apply_reaction(on, r(ReactionKind::disliked, false, 2), true);
    EXPECT_TRUE(on.empty());
}

TEST(MessageExtras, EditHistoryOfEachPartOldestFirst) {
    auto history = edit_history(testing::edit_summary({{"first", 700000000.0}, {"second", 700000060.5}}));
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    ASSERT_EQ((*history)[0].size(), 2u);
    EXPECT_EQ((*history)[0][0].text, "first");
    EXPECT_EQ((*history)[0][1].text, "second");
    ASSERT_TRUE((*history)[0][0].time);
    // 978307200 is the number of seconds between the Unix epoch and the one Apple's timestamps
    // count from. The floor drops any fraction, since stored times may have one.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*(*history)[0][0].time).time_since_epoch().count(),
              978307200 + 700000000);
    // The newest version equals the text now shown, so it is not an earlier one. If the shown text
    // matches no version, as in the last case, both are kept.
    EXPECT_EQ(earlier_versions(*history, "second").size(), 1u);
    EXPECT_EQ(earlier_versions(*history, "second").at(0).text, "first");
    EXPECT_EQ(earlier_versions(*history, "something else").size(), 2u);

    // Parts in index order, texts as plain strings too, versions without a text left out.
    plist_t root = plist_new_dict(), ec = plist_new_dict();
    // As text "10" sorts before "2", so these keys show that parts are ordered by number. "x" is
    // no number and its part is dropped, which leaves two.
    for (const char* key : {"10", "2", "x"}) {
        plist_t part = plist_new_array();
        plist_t item = plist_new_dict();
        plist_dict_set_item(item, "t", plist_new_string((std::string("part ") + key).c_str()));
        plist_array_append_item(part, item);
        // Each part also gets a version whose text is a number and an entry that is no dictionary.
        // Both must be skipped without losing the good one beside them.
        plist_t bad = plist_new_dict();
        plist_dict_set_item(bad, "t", plist_new_uint(5));
        plist_array_append_item(part, bad);
        plist_array_append_item(part, plist_new_string("not a version"));
        // Setting or appending an item hands it to its container, so the parts are not freed here;
        // bin() frees the whole tree through the root.
        plist_dict_set_item(ec, key, part);
    }
    plist_dict_set_item(root, "ec", ec);
    history = edit_history(bin(root));
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ((*history)[0].at(0).text, "part 2");
    EXPECT_EQ((*history)[1].at(0).text, "part 10");
    // The items were built without a time, so the version is kept and its time stays empty.
    EXPECT_FALSE((*history)[0].at(0).time);
    EXPECT_EQ((*history)[0].size(), 1u);

    // Bounded: at most 64 versions a part.
    std::vector<testing::TextVersion> many;
    // A hundred versions go in and 64 come out; the rest are dropped without making the summary
    // unreadable.
    for (int i = 0; i < 100; ++i) many.push_back({"v" + std::to_string(i), 700000000.0 + i});
    history = edit_history(testing::edit_summary(many));
    ASSERT_TRUE(history);
    EXPECT_EQ((*history)[0].size(), 64u);
}

TEST(MessageExtras, UnreadableSummariesGiveNoHistory) {
    EXPECT_FALSE(edit_history(""));
    EXPECT_FALSE(edit_history("not a plist"));
    EXPECT_FALSE(edit_history(testing::nested_bplist(100000)));  // would overflow libplist's parser
    // Each array points to the next, 0 to 1, 1 to 2 and 2 back to 0, so a reader that simply
    // followed the references would never finish.
    EXPECT_FALSE(edit_history(testing::arrays_bplist(3, [](std::uint32_t i) { return std::int64_t((i + 1) % 3); })));
    // From here on the plists are well formed but have the wrong shape: no "ec" key, an "ec" that
    // is an array, and a root that is no dictionary.
    plist_t no_ec = plist_new_dict();
    plist_dict_set_item(no_ec, "ep", plist_new_array());
    EXPECT_FALSE(edit_history(bin(no_ec)));
    plist_t ec_array = plist_new_dict();
    plist_dict_set_item(ec_array, "ec", plist_new_array());
    EXPECT_FALSE(edit_history(bin(ec_array)));
    EXPECT_FALSE(edit_history(bin(plist_new_array())));
    // Whole summaries are appended until the size is past MAX_SUMMARY_BYTES, so the test still
    // exceeds the limit if the constant is raised.
    std::string big = testing::edit_summary({{std::string(60000, 'a'), 1.0}});
    while (big.size() <= MAX_SUMMARY_BYTES) big += testing::edit_summary({{std::string(60000, 'a'), 1.0}});
    EXPECT_FALSE(edit_history(big));
}

TEST(MessageExtras, EffectAndAppCardWords) {
    EXPECT_EQ(effect_text("com.apple.MobileSMS.expressivesend.impact"), "Sent with Slam");
    EXPECT_EQ(effect_text("com.apple.MobileSMS.expressivesend.loud"), "Sent with Loud");
    EXPECT_EQ(effect_text("com.apple.MobileSMS.expressivesend.gentle"), "Sent with Gentle");
    EXPECT_EQ(effect_text("com.apple.MobileSMS.expressivesend.invisibleink"), "Sent with Invisible Ink");
    // The words cannot be formed from the identifier: CKHappyBirthdayEffect is shown as Balloons
    // and CKSparklesEffect as Celebration. Each effect therefore needs an expected text of its
    // own.
    EXPECT_EQ(effect_text("com.apple.messages.effect.CKHappyBirthdayEffect"), "Sent with Balloons");
    EXPECT_EQ(effect_text("com.apple.messages.effect.CKConfettiEffect"), "Sent with Confetti");
    EXPECT_EQ(effect_text("com.apple.messages.effect.CKLasersEffect"), "Sent with Lasers");
    EXPECT_EQ(effect_text("com.apple.messages.effect.CKFireworksEffect"), "Sent with Fireworks");
    EXPECT_EQ(effect_text("com.apple.messages.effect.CKShootingStarEffect"), "Sent with Shooting Star");
    EXPECT_EQ(effect_text("com.apple.messages.effect.CKHeartEffect"), "Sent with Love");
    EXPECT_EQ(effect_text("com.apple.messages.effect.CKEchoEffect"), "Sent with Echo");
    EXPECT_EQ(effect_text("com.apple.messages.effect.CKSpotlightEffect"), "Sent with Spotlight");
    EXPECT_EQ(effect_text("com.apple.messages.effect.CKSparklesEffect"), "Sent with Celebration");
    // An effect not known by name gets general words, so its raw identifier does not reach the
    // reader.
    EXPECT_EQ(effect_text("com.apple.messages.effect.CKNew"), "Sent with an effect");

    // After this prefix come a team identifier, a colon and the bundle identifier of the app,
    // which is the part that decides the label.
    const std::string plugin = "com.apple.messages.MSMessageExtensionBalloonPlugin:";
    EXPECT_EQ(app_card_label("com.apple.messages.URLBalloonProvider"), "Link preview");
    EXPECT_EQ(app_card_label(plugin + "0000000000:com.apple.PassbookUIService.PeerPaymentMessagesExtension"),
              "Apple Pay / Apple Cash");
    EXPECT_EQ(app_card_label("com.apple.PassbookUIService.PeerPaymentMessagesExtension"), "Apple Pay / Apple Cash");
    EXPECT_EQ(app_card_label(plugin + "0000000000:com.apple.findmy.FindMyMessagesApp"), "Shared location");
    EXPECT_EQ(app_card_label("com.apple.messages.LocationSharingProvider"), "Shared location");
    EXPECT_EQ(app_card_label("com.apple.Handwriting.HandwritingProvider"), "Handwritten message");
    EXPECT_EQ(app_card_label("com.apple.DigitalTouchBalloonProvider"), "Digital Touch message");
    // The name is the last telling piece of the bundle identifier: a trailing "ext" or
    // "MessagesExtension" is passed over, and the first letter is made a capital, so "gamepigeon"
    // becomes "Gamepigeon".
    EXPECT_EQ(app_card_label(plugin + "EWFNLB79LQ:com.gamerdelights.gamepigeon.ext"), "A message from Gamepigeon");
    EXPECT_EQ(app_card_label(plugin + "ABC:com.example.Polls.MessagesExtension"), "A message from Polls");
    // A piece with markup in it is not used as a name. The same general label serves when nothing
    // usable is left, as with "com.ext" or an empty identifier.
    EXPECT_EQ(app_card_label(plugin + "ABC:com.example.<b>x</b>"), "A message from an app");
    EXPECT_EQ(app_card_label(plugin + "ABC:com.ext"), "A message from an app");
    EXPECT_EQ(app_card_label(plugin + "ABC:"), "A message from an app");
    EXPECT_EQ(app_card_label(plugin), "A message from an app");
    // Without the plugin prefix no name is taken from the identifier, even though
    // "SomethingProvider" would look like one.
    EXPECT_EQ(app_card_label("com.example.SomethingProvider"), "A message from an app");
}

TEST(MessageExtras, ReactionMarksAsText) {
    Reaction r;
    r.kind = ReactionKind::loved;
    // The heart is followed by the variation selector U+FE0F, which asks for the coloured form, so
    // the expected text is six bytes long.
    EXPECT_EQ(reaction_mark(r), "\xE2\x9D\xA4\xEF\xB8\x8F");
    EXPECT_EQ(reaction_verb(r), "Loved");
    r.kind = ReactionKind::questioned;
    EXPECT_EQ(reaction_mark(r), "\xE2\x9D\x93");
    r.kind = ReactionKind::emoji;
    // The emoji field is still empty here, so the mark falls back to a word and does not come out
    // blank.
    EXPECT_EQ(reaction_mark(r), "Emoji");
    r.emoji = "\xF0\x9F\x8E\x89";
    EXPECT_EQ(reaction_mark(r), r.emoji);
    EXPECT_EQ(reaction_verb(r), "Reacted with " + r.emoji);
    // `emoji` still holds the value set above, which shows that a sticker's mark goes by the kind
    // and ignores that field.
    r.kind = ReactionKind::sticker;
    EXPECT_EQ(reaction_mark(r), "Sticker");
}

}  // namespace
}  // namespace velmora::messages_export::detail
