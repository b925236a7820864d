// The fields a host fills by name: every kind takes its own fields, refuses values of
// another type without touching the field, and leaves names it lacks to the base.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "plugins/assistant-media/QDAssistantLibraryEdits.h"
#include "plugins/assistant-media/QDAssistantMixUpNextStation.h"
#include "plugins/assistant-media/QDAssistantMusicInfluence.h"
#include "plugins/assistant-media/QDAssistantPredefinedQueue.h"
#include "plugins/assistant-media/QDAssistantSearch.h"
#include "plugins/assistant-media/QDAssistantSetQueue.h"
#include "plugins/assistant-media/QDAssistantStoreActions.h"
#include "plugins/assistant-media/groups.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/queries.h"
#include "plugins/assistant-media/tests/facilities.h"
#include "plugins/assistant-media/transport.h"

namespace {

using platform::Value;
using platform::assistanthost::CommandRef;

// Builds a media object in the dictionary form in which a host hands one over, so that the command
// has to rebuild the object itself.
Value collection(const char* url) {
  platform::assistanthost::HostObject object("Collection", "com.orvix.ace.media");
  object.setProperty("identifier", Value(url));
  return Value(object.dictionary());
}

// Turns a check on one command class into a check on any command, so that rows about different
// classes fit in one table. T has to be written out, because it cannot be deduced from a lambda.
template <typename T>
std::function<bool(const CommandRef&)> check(std::function<bool(const T&)> predicate) {
  return [predicate](const CommandRef& command) {
    // A command of another class gives null, and the check then fails without touching the
    // predicate. A base class works too: the row for QDAssistantMoveOutputGroupToDevices is read
    // through QDAssistantOutputGroupCommand.
    const auto* typed = dynamic_cast<const T*>(command.get());
    return typed && predicate(*typed);
  };
}

// One field of one command class, with a value it must take and one it must refuse. The check must
// be false on a new command, so the accepted value has to differ from the field's initial one.
struct FieldCase {
  const char* className;
  const char* field;
  Value value;
  // A null Value here means that the row has no refusal to test. The interval and position rows
  // use this; their accessors return a Value.
  Value wrongType;
  std::function<bool(const CommandRef&)> holds;
};

TEST(CommandFieldsTest, EachKindTakesItsFieldsByName) {
  platform::assistanthost::HandlerTable table;
  // Registers the classes directly in this process, so the fields are tested without loading the
  // bundle.
  QDAssistantRegisterHandlerClasses(table, facilitiesInForce());
  // The fractional values, 1.5 and 0.25, are exact in binary, so comparing them with == is
  // reliable even where the field is a float.
  const FieldCase cases[] = {
      {"QDAssistantSkipTimeInterval", "timeInterval", Value(int64_t{-1500}), Value(),
       check<QDAssistantSkipTimeInterval>([](auto& c) { return c.timeInterval() == Value(int64_t{-1500}); })},
      {"QDAssistantSeekToPlaybackPosition", "positionInMilliseconds", Value(int64_t{9000}), Value(),
       check<QDAssistantSeekToPlaybackPosition>([](auto& c) { return c.positionInMilliseconds() == Value(int64_t{9000}); })},
      {"QDAssistantSetPlaybackSpeed", "scalingFactor", Value(1.5), Value("fast"),
       check<QDAssistantSetPlaybackSpeed>([](auto& c) { return c.scalingFactor() == 1.5; })},
      {"QDAssistantSetShuffleMode", "shuffleMode", Value("Songs"), Value(1),
       check<QDAssistantSetShuffleMode>([](auto& c) { return c.shuffleMode() == "Songs"; })},
      {"QDAssistantSetRepeatMode", "repeatMode", Value("All"), Value(1),
       check<QDAssistantSetRepeatMode>([](auto& c) { return c.repeatMode() == "All"; })},
      {"QDAssistantSetState", "state", Value(int64_t{2}), Value("paused"),
       check<QDAssistantSetState>([](auto& c) { return c.state() == 2; })},
      {"QDAssistantRateMediaEntity", "rating", Value(int64_t{5}), Value(true),
       check<QDAssistantRateMediaEntity>([](auto& c) { return c.rating() == 5; })},
      {"QDAssistantMoveOutputGroupToDevices", "hashedGroupIdentifier", Value("G"), Value(3),
       check<QDAssistantOutputGroupCommand>([](auto& c) { return c.hashedGroupIdentifier() == "G"; })},
      {"QDAssistantSetVolumeLevel", "volumeValue", Value(0.25), Value("loud"),
       check<QDAssistantSetVolumeLevel>([](auto& c) { return c.volumeValue() == 0.25f; })},
      {"QDAssistantSetVolumeLevel", "actionType", Value("SET"), Value(1),
       check<QDAssistantSetVolumeLevel>([](auto& c) { return c.actionType() == "SET"; })},
      {"QDAssistantGetNowPlayingQueueDetails", "nextItemCount", Value(int64_t{3}), Value("3"),
       check<QDAssistantGetNowPlayingQueueDetails>([](auto& c) { return c.nextItemCount() == 3; })},
      {"QDAssistantGetNowPlayingQueueDetailsRemote", "queueDetailsCommand",
       Value(Value::Dictionary{{Value("previousItemCount"), Value(int64_t{2})}}),
       Value(Value::Dictionary{{Value("previousItemCount"), Value("two")}}),
       check<QDAssistantGetNowPlayingQueueDetailsRemote>([](auto& c) {
         // The nested command is tested before it is used, because it is absent until the field
         // has been set. The row's refused value is a dictionary as well and fails only on the
         // "two" inside it, so the contents are checked before anything is stored.
         return c.queueDetailsCommand() && c.queueDetailsCommand()->previousItemCount() == 2;
       })},
      {"QDAssistantSetMusicInfluence", "toggle", Value(true), Value("yes"),
       check<QDAssistantSetMusicInfluence>([](auto& c) { return c.toggle(); })},
      {"QDAssistantMixoraSummon", "upNextInsertLocation", Value("Tail"), Value(1),
       check<QDAssistantMixoraSummon>([](auto& c) { return c.upNextInsertLocation == "Tail"; })},
      {"QDAssistantMixoraSummon", "mediaItem", collection("x-tolpmeditem://store/5"), Value("item"),
       check<QDAssistantMixoraSummon>([](auto& c) { return c.mediaItem && c.mediaItem->className() == "Collection"; })},
      {"QDAssistantAddMediaItemsToUpNextQueue", "mediaCollection", collection("x-tolpcollection-album://store/9"),
       Value(9), check<QDAssistantAddMediaItemsToUpNextQueue>([](auto& c) { return c.mediaCollection.has_value(); })},
      {"QDAssistantCreateRadioStation", "stationURL", Value("x-tolpradio://store/ra.5"), Value("not a url"),
       check<QDAssistantCreateRadioStation>([](auto& c) {
         // Both values of this row are strings. "not a url" is refused because it cannot be read
         // as a URL, so having the right type is not enough for this field.
         return c.stationURL && c.stationURL->absoluteString() == "x-tolpradio://store/ra.5";
       })},
      {"QDAssistantCreateRadioStation", "startPlaying", Value(true), Value("true"),
       check<QDAssistantCreateRadioStation>([](auto& c) { return c.startPlaying == true; })},
      {"QDAssistantSetQueue", "shuffle", Value(true), Value("on"),
       check<QDAssistantSetQueue>([](auto& c) { return c.shuffle; })},
      {"QDAssistantSetQueue", "mediaItems", collection("x-tolpplaylist://device/4"), Value(4),
       check<QDAssistantSetQueue>([](auto& c) { return c.mediaItems.has_value(); })},
      {"QDAssistantLoadPredefinedQueue", "mediaItemType", Value(int64_t{14}), Value("radio"),
       check<QDAssistantLoadPredefinedQueue>([](auto& c) { return c.mediaItemType == 14; })},
      {"QDAssistantLoadPredefinedQueue", "recommendationID", Value("R"), Value(1),
       check<QDAssistantLoadPredefinedQueue>([](auto& c) { return c.recommendationID == "R"; })},
      {"QDAssistantSearch", "searchTypes", Value(Value::Array{Value("Song")}), Value(Value::Array{Value(1)}),
       check<QDAssistantSearch>([](auto& c) { return c.searchTypes == std::vector<std::string>{"Song"}; })},
      {"QDAssistantSearch", "constraints",
       Value(Value::Array{Value(Value::Dictionary{
           {Value("query"), Value("jazz")},
           {Value("searchProperties"), Value(Value::Array{Value("Title")})},
           {Value("orderings"), Value(Value::Array{Value(Value::Dictionary{{Value("searchProperty"), Value(int64_t{2})},
                                                                          {Value("direction"), Value("Ascending")}})})}})}),
       Value(Value::Array{Value("jazz")}),
       check<QDAssistantSearch>([](auto& c) {
         // The size tests come first, so the element accesses after them are never reached on an
         // empty list. The value nests three levels, a list of constraints each with its own list
         // of orderings, and each level has to be converted for this to hold.
         return c.constraints.size() == 1 && c.constraints[0].query == "jazz" &&
                c.constraints[0].searchProperties == std::set<std::string>{"Title"} &&
                c.constraints[0].orderings.size() == 1 && c.constraints[0].orderings[0].searchProperty == 2 &&
                c.constraints[0].orderings[0].direction == "Ascending";
       })},
      {"QDAssistantAddMediaEntityToWishList", "storeItemID", Value(int64_t{77}), Value("77"),
       check<QDAssistantAddMediaEntityToWishList>([](auto& c) { return c.storeItemID == 77; })},
      {"QDAssistantAddMediaEntityToAcousticIDHistory", "affiliateID", Value("aff"), Value(1),
       check<QDAssistantAddMediaEntityToAcousticIDHistory>([](auto& c) { return c.affiliateID == "aff"; })},
      {"QDAssistantAddMediaItemsToPlaylist", "itemsToAdd", Value(Value::Array{collection("x-tolpmeditem://device/1")}),
       Value(Value::Array{Value(1)}),
       check<QDAssistantAddMediaItemsToPlaylist>([](auto& c) { return c.itemsToAdd.size() == 1; })},
      {"QDAssistantAddMediaItemsToLibrary", "itemsToAdd", collection("x-tolpcollection-album://store/3"), Value(3),
       check<QDAssistantAddMediaItemsToLibrary>([](auto& c) { return c.itemsToAdd.has_value(); })},
  };
  for (const auto& c : cases) {
    // Names the class and the field in a failure message, since several classes have more than one
    // row.
    SCOPED_TRACE(std::string(c.className) + "." + c.field);
    // A new command for each row, so that a field set by an earlier row cannot satisfy this one.
    auto command = table.makeCommand(c.className);
    ASSERT_NE(command, nullptr);
    // A value of another type is refused and changes nothing.
    if (!c.wrongType.isNull()) {
      // The refusal is tried before the accepted value. In the other order the check would already
      // hold and could not show that the field was left alone.
      EXPECT_FALSE(command->setValue_forField(c.field, c.wrongType));
      EXPECT_FALSE(c.holds(command));
    }
    EXPECT_TRUE(command->setValue_forField(c.field, c.value));
    // A true return alone would not prove that the value was stored, or stored in the right field.
    EXPECT_TRUE(c.holds(command));
    // The fields of every command reach the base.
    EXPECT_TRUE(command->setValue_forField("refId", Value("r")));
    EXPECT_EQ(command->refId(), "r");
    EXPECT_TRUE(command->setValue_forField("hashedRouteUIDs", Value(Value::Array{Value("h")})));
    // This list is also the baseline for the refusal that follows.
    EXPECT_EQ(command->hashedRouteUIDs(), std::vector<std::string>{"h"});
    // One element of the wrong type refuses the whole list, and the list set before must survive,
    // not be emptied or half replaced.
    EXPECT_FALSE(command->setValue_forField("hashedRouteUIDs", Value(Value::Array{Value(1)})));
    EXPECT_EQ(command->hashedRouteUIDs(), std::vector<std::string>{"h"});
    // The value is one the row's own field has just accepted, so the refusal can only be due to
    // the name.
    EXPECT_FALSE(command->setValue_forField("noSuchField", c.value));
  }
}

// A null counts as an accepted value that empties the field, unlike a value of the wrong type,
// which is refused and changes nothing.
TEST(CommandFieldsTest, NullClearsAnOptionalField) {
  QDAssistantCreateRadioStation command(facilitiesInForce());
  // Uses false on purpose: an optional holding false must stay distinct from an empty one, or "do
  // not start" would read the same as "not said".
  ASSERT_TRUE(command.setValue_forField("startPlaying", Value(false)));
  EXPECT_EQ(command.startPlaying, false);
  ASSERT_TRUE(command.setValue_forField("startPlaying", Value()));
  // The field is back to having no value, not merely back to false.
  EXPECT_EQ(command.startPlaying, std::nullopt);
}

}  // namespace
