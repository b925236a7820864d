/*
 * Exercises the registry's in-memory model through its public calls: device records, the
 * collections and histories that hold them, the diffs that change them, and the plain value forms
 * they are written to and read back from. A typical test builds a small state, puts diffs through
 * applyDiff, then compares the result with a literal expectation or with a second object made by
 * copying or rereading. Two of the tests walk a table of steps over one object that is never
 * reset, so their rows depend on the rows before them. The remaining tests cover smaller pieces
 * beside the model: identifier sets, secure placeholders, archived terms events, error and digest
 * helpers, and file paths.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDeviceCollection.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKMiniUUIDSet.h"
#include "framework/veskregistry/VKPBTermsEvent.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "framework/veskregistry/VKTermsEvent.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::UUID;
using platform::Value;

// The identifiers differ only in their last digit, so they sort A, B, C. Tests below rely on that
// order: for the sequence in which a diff is parsed, for the listing of pairing IDs, and for which
// of two active devices wins.
const UUID kA = *UUID::fromString("00000000-0000-4000-8000-00000000000A");
const UUID kB = *UUID::fromString("00000000-0000-4000-8000-00000000000B");
const UUID kC = *UUID::fromString("00000000-0000-4000-8000-00000000000C");

// Each record is built with the same identifier as its map key. No diff is involved, so these
// collections come straight from the constructor that takes finished records.
VKMutableDeviceCollection collectionOf(std::map<UUID, VKDevice::Properties> devices) {
  VKMutableDeviceCollection::Devices out;
  for (auto& [id, properties] : devices) out.emplace(id, std::make_shared<VKDevice>(id, properties));
  return VKMutableDeviceCollection(std::move(out));
}

// Between the two states A stays but has one property retyped, one dropped and one added, B
// disappears, and C arrives with nothing in it. The diff must cover all of this, because applying
// it to a copy of the first has to give exactly the second.
TEST(DeviceCollection, DiffFromToBringsOneCollectionToTheOther) {
  const auto from = collectionOf({{kA, {{"k", Value(1)}, {"gone", Value("x")}}}, {kB, {{"k", Value(2)}}}});
  const auto to = collectionOf({{kA, {{"k", Value(int8_t{1})}, {"new", Value(true)}}}, {kC, {}}});
  const VKDeviceCollectionDiff diff = VKMutableDeviceCollection::diffFrom_to(from, to);

  // A width change is a change; an unchanged device would not appear at all.
  const auto& a = diff.diffs().at(kA).diff()->diffProperties();
  EXPECT_EQ(a.at("k").newValue(), Value(int8_t{1}));
  EXPECT_EQ(a.at("gone").changeType(), VKChangeTypeRemove);
  EXPECT_EQ(diff.diffs().at(kB).changeType(), VKChangeTypeRemove);
  // C has no properties, so its entry has no property change to carry. The bare entry is what
  // makes applyDiff create the device; if empty updates were dropped as no-ops, C would be missing
  // from the applied copy.
  EXPECT_TRUE(diff.diffs().count(kC)) << "a new, empty device still appears";

  // The diff goes onto a copy so that the source can still be counted at the end. It must hold two
  // devices then, although the copy has lost B and gained C.
  auto applied = from.copy();
  applied->applyDiff(diff);
  EXPECT_EQ(applied->value(), to.value());
  EXPECT_TRUE(VKMutableDeviceCollection::diffFrom_to(to, to).isEmpty());
  EXPECT_EQ(from.count(), 2u) << "a copy never changes its source";
}

// The diff mixes the three kinds of change that have to be told apart when read back: a property
// set, a property removed, and a whole device removed.
TEST(DeviceCollection, DiffSurvivesItsValueForm) {
  const VKDeviceCollectionDiff diff({
      {kA, VKDeviceDiffType::update({{"set", VKDevicePropertyDiffType::set(Value(uint16_t{3}), 0)},
                                     {"removed", VKDevicePropertyDiffType::remove()}})},
      {kB, VKDeviceDiffType::remove()},
  });
  EXPECT_EQ(VKDeviceCollectionDiff::fromValue(diff.value()), diff);
  // The three inputs fail at successive depths: not a dictionary at all, a dictionary whose key is
  // no UUID, and a proper UUID key whose entry is empty and so does not say what happened to the
  // device.
  for (const Value& bad : {Value("x"), Value(Value::Dictionary{{Value("not a uuid"), Value()}}),
                           Value(Value::Dictionary{{Value(kA), Value(Value::Dictionary{})}})}) {
    EXPECT_FALSE(VKDeviceCollectionDiff::fromValue(bad).has_value()) << bad.description();
  }
}

// Only changes to the named property are reported. B's name change is passed over, and so is the
// removal of C as a whole, which leaves two calls for three devices. A caller that has to react
// when a paired device vanishes must therefore look at the device diffs as well.
TEST(DeviceCollection, ParseDiffReportsEachDeviceThatChangedTheProperty) {
  const VKDeviceCollectionDiff diff({
      {kA, VKDeviceDiffType::update({{VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(true)}})},
      {kB, VKDeviceDiffType::update({{VKDevicePropertyIsPaired, VKDevicePropertyDiffType::remove()},
                                     {VKDevicePropertyName, VKDevicePropertyDiffType::set("n")}})},
      {kC, VKDeviceDiffType::remove()},
  });
  std::vector<std::tuple<UUID, VKChangeType, std::optional<Value>>> seen;
  VKMutableDeviceCollection::parseDiff_forPropertyChange_withBlock(
      diff, VKDevicePropertyIsPaired,
      [&](const UUID& id, VKChangeType type, const std::optional<Value>& value) { seen.emplace_back(id, type, value); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_tuple(kA, VKChangeTypeUpdate, std::optional<Value>(true)));
  // A removed property arrives with no value at all, which keeps it distinct from a property set
  // to some value such as false.
  EXPECT_EQ(seen[1], std::make_tuple(kB, VKChangeTypeRemove, std::optional<Value>()));
}

TEST(DeviceCollection, BuildersAndCollectionFacts) {
  const platform::Date date(1000);
  auto collection = std::make_shared<VKMutableDeviceCollection>();
  EXPECT_FALSE(collection->activeDeviceID().has_value());
  EXPECT_FALSE(collection->paired());
  // The builders return bare property changes and touch no device. Merging them first lets A
  // become active, paired and given a status in a single applyDiff, so no state with only some of
  // these is ever seen.
  VKDevicePropertyDiffs a = VKMutableDevice::diffsToActivate_withDate(true, date);
  a.merge(VKMutableDevice::diffsToPair_withDate(true, date));
  a.merge(VKMutableDevice::diffsToSetStatusCode_andCompatibilityState(2, 4));
  collection->applyDiff(VKDeviceCollectionDiff({{kA, VKDeviceDiffType::update(a)},
                                                {kB, VKDeviceDiffType::update(VKMutableDevice::diffsToActivate_withDate(false, date))}}));
  EXPECT_EQ(collection->activeDeviceID(), kA);
  EXPECT_TRUE(collection->paired());
  auto device = collection->activeDevice();
  EXPECT_EQ(*device->valueForProperty(VKDevicePropertyPairedDate), Value(date));
  EXPECT_EQ(*device->valueForProperty(VKDevicePropertyLastActiveDate), Value(date));
  // The builder was given the plain numbers 2 and 4, yet the stored widths are fixed at 32 and 16
  // bits. Width counts when values are compared, so storing another one would show up as a change
  // in a later diff.
  EXPECT_EQ(device->valueForProperty(_VKDevicePropertyStatusCode)->type(), Value::Type::UInt32);
  EXPECT_EQ(device->valueForProperty(_VKDevicePropertyCompatibilityState)->type(), Value::Type::UInt16);
  // B was set inactive with the same date: it gets a last-inactive date and does not compete with
  // A for being the active device.
  EXPECT_EQ(*collection->objectForKeyedSubscript(kB)->valueForProperty(VKDevicePropertyLastInactiveDate), Value(date));

  // Clearing removes both properties instead of setting them to zero, so a lookup gives a null
  // pointer. A is still found as the active device because the diff names no other property.
  collection->applyDiff(VKDeviceCollectionDiff(
      {{kA, VKDeviceDiffType::update(VKMutableDevice::diffsToClearStatusCodeAndCompatibilityState())}}));
  EXPECT_EQ(collection->activeDevice()->valueForProperty(_VKDevicePropertyStatusCode), nullptr);
  EXPECT_EQ(collection->activeDevice()->valueForProperty(_VKDevicePropertyCompatibilityState), nullptr);
}

// The active device and whether any is paired are kept as the collection changes; after
// every step they must be what a look at every record gives.
TEST(DeviceCollection, ActiveAndPairedFollowEveryChange) {
  // Works out the answer the slow way, from the records alone, as the yardstick for what the
  // collection keeps. The first active device in identifier order wins, hence the check that none
  // has been found yet; paired is true if at least one record is.
  const auto scanned = [](const VKMutableDeviceCollection& c) {
    std::optional<UUID> active;
    bool paired = false;
    for (const auto& [id, device] : c.devices()) {
      if (!active && device->boolValueForProperty(VKDevicePropertyIsActive)) active = id;
      paired = paired || device->boolValueForProperty(VKDevicePropertyIsPaired);
    }
    return std::make_pair(active, paired);
  };
  // An update for a device that is not there yet creates it. The table relies on this, as the
  // history starts out empty and the first row already changes B.
  const auto set = [](const UUID& id, const char* key, Value value) {
    return VKDeviceCollectionDiff({{id, VKDeviceDiffType::update({{key, VKDevicePropertyDiffType::set(std::move(value))}})}});
  };
  const auto unset = [](const UUID& id, const char* key) {
    return VKDeviceCollectionDiff({{id, VKDeviceDiffType::update({{key, VKDevicePropertyDiffType::remove()}})}});
  };
  const auto removed = [](const UUID& id) { return VKDeviceCollectionDiff({{id, VKDeviceDiffType::remove()}}); };
  // Each row states what holds after all the rows up to it. With A and B both active the answer is
  // A; once A is set inactive it must fall back to B, which that step never touched. So it is not
  // enough to look at the device a diff names: losing the active one calls for a search among the
  // rest.
  const struct {
    const char* step;
    VKDeviceCollectionDiff diff;
    std::optional<UUID> active;
    bool paired;
  } steps[] = {
      {"B becomes active", set(kB, VKDevicePropertyIsActive, Value(true)), kB, false},
      {"C paired", set(kC, VKDevicePropertyIsPaired, Value(true)), kB, true},
      {"A active too: the first by ID", set(kA, VKDevicePropertyIsActive, Value(true)), kA, true},
      {"A set inactive", set(kA, VKDevicePropertyIsActive, Value(false)), kB, true},
      {"B's flag removed", unset(kB, VKDevicePropertyIsActive), std::nullopt, true},
      {"A active as a number", set(kA, VKDevicePropertyIsActive, Value(int32_t{1})), kA, true},
      {"A removed", removed(kA), std::nullopt, true},
      {"C unpaired", set(kC, VKDevicePropertyIsPaired, Value(false)), std::nullopt, false},
      {"C paired and active at once",
       VKDeviceCollectionDiff({{kC, VKDeviceDiffType::update({{VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(Value(true))},
                                                              {VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(Value(true))}})}}),
       kC, true},
      {"C removed", removed(kC), std::nullopt, false},
  };
  VKDeviceCollectionHistory history;
  // This is a reference to the history's own collection, not a copy, so the changes made through
  // it are what history.value() and history.copy() pick up below.
  auto& collection = *history.deviceCollection();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    collection.applyDiff(s.diff);
    EXPECT_EQ(collection.activeDeviceID(), s.active);
    EXPECT_EQ(collection.paired(), s.paired);
    // The ways the collection is copied, rebuilt or read back keep them too.
    auto back = VKDeviceCollectionHistory::fromValue(history.value());
    ASSERT_TRUE(back);
    // Some of these carry the kept answers over and others have to work them out again from
    // records or from a value. They are compared with the scan of the records, so a path that
    // forgets to do either shows up at the step where it first matters.
    const std::shared_ptr<const VKMutableDeviceCollection> others[] = {
        collection.copy(), history.copy()->deviceCollection(),
        std::make_shared<VKMutableDeviceCollection>(collection.devices()),
        std::make_shared<VKMutableDeviceCollection>(*VKMutableDeviceCollection::fromValue(collection.value())),
        back->deviceCollection()};
    for (const auto& other : others) {
      EXPECT_EQ(std::make_pair(other->activeDeviceID(), other->paired()), scanned(collection));
    }
  }
}

// A record keeps its flags and bluetooth identifier; they must read as the properties do
// after every kind of change.
TEST(Device, KeptPropertiesFollowEveryChange) {
  const UUID bt = *UUID::fromString("6F2A1C1E-0B8D-4C4B-9A57-1D2E3F405162");
  // Unlike the helper of the same name in the test above, this makes the diff of a single device,
  // since the changes here go straight to a record without a collection around it.
  const auto set = [](const char* key, Value value) {
    return VKDeviceDiff({{key, VKDevicePropertyDiffType::set(std::move(value))}});
  };
  const auto unset = [](const char* key) { return VKDeviceDiff({{key, VKDevicePropertyDiffType::remove()}}); };
  // Rows build on one another here too. The bluetooth identifier reads the same whether stored as
  // a UUID or as its text, but reads as none once the property is \"x\", even though the property
  // itself is still present.
  const struct {
    const char* step;
    // Steps switch between applyDiff and setting a property directly, because both ways of writing
    // have to refresh what the record keeps.
    std::function<void(VKMutableDevice&)> change;
    bool paired, active, archived;
    std::optional<UUID> bluetooth;
  } steps[] = {
      {"paired by a diff", [&](auto& d) { d.applyDiff(set(VKDevicePropertyIsPaired, Value(true))); }, true, false, false,
       std::nullopt},
      {"active as a number", [&](auto& d) { d.setObject_forKeyedSubscript(Value(int32_t{1}), VKDevicePropertyIsActive); },
       true, true, false, std::nullopt},
      {"bluetooth identifier as a UUID", [&](auto& d) { d.applyDiff(set(_VKDevicePropertyBluetoothIdentifier, Value(bt))); },
       true, true, false, bt},
      {"archived, active flag removed",
       [&](auto& d) {
         // One diff moves two flags in opposite directions, so a refresh that stopped after the
         // first property it recognised would leave the other flag stale.
         d.applyDiff(VKDeviceDiff({{VKDevicePropertyIsArchived, VKDevicePropertyDiffType::set(Value(true))},
                                   {VKDevicePropertyIsActive, VKDevicePropertyDiffType::remove()}}));
       },
       true, false, true, bt},
      {"bluetooth identifier as text",
       [&](auto& d) { d.setObject_forKeyedSubscript(Value(bt.string()), _VKDevicePropertyBluetoothIdentifier); }, true,
       false, true, bt},
      {"bluetooth identifier not one", [&](auto& d) { d.applyDiff(set(_VKDevicePropertyBluetoothIdentifier, Value("x"))); },
       true, false, true, std::nullopt},
      {"paired flag not a number", [&](auto& d) { d.applyDiff(set(VKDevicePropertyIsPaired, Value("yes"))); }, false,
       false, true, std::nullopt},
      {"archived removed by a null", [&](auto& d) { d.setObject_forKeyedSubscript(Value(), VKDevicePropertyIsArchived); },
       false, false, false, std::nullopt},
      {"bluetooth identifier back, then removed",
       [&](auto& d) {
         // The identifier is set again first because an earlier step left text that already reads
         // as none. Without a real one in place, the removal could do nothing and the step would
         // still pass.
         d.applyDiff(set(_VKDevicePropertyBluetoothIdentifier, Value(bt)));
         d.applyDiff(unset(_VKDevicePropertyBluetoothIdentifier));
       },
       false, false, false, std::nullopt},
  };
  VKMutableDevice device(kA);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    s.change(device);
    // As the record reads itself, as a copy made from it, and as a record made from its properties.
    const VKDevice fromProperties(kA, device.properties());
    const auto copy = device.mutableCopy();
    // The casts give the list a single pointer type, which a braced list in a range-based for
    // needs in order to compile. All three objects must agree after every step, not just at the
    // end of the table.
    for (const VKDevice* d : {static_cast<const VKDevice*>(&device), static_cast<const VKDevice*>(copy.get()),
                              &fromProperties}) {
      EXPECT_EQ(d->isPaired(), s.paired);
      EXPECT_EQ(d->isActive(), s.active);
      EXPECT_EQ(d->isArchived(), s.archived);
      EXPECT_EQ(d->bluetoothIdentifier(), s.bluetooth);
    }
  }
}

// Copies share what they hold until one side changes; none may see another's changes.
TEST(DeviceCollection, CopiesNeverSeeOneAnothersChanges) {
  const auto set = [](const UUID& id, const char* key, Value value) {
    return VKDeviceCollectionDiff({{id, VKDeviceDiffType::update({{key, VKDevicePropertyDiffType::set(std::move(value))}})}});
  };
  // Every kind of copy is taken while the collection holds only A, active: a collection copy, a
  // history copy and a plain copy by value. Changes then go to one side at a time, and each holder
  // is checked for exactly its own.
  VKDeviceCollectionHistory history;
  auto& live = *history.deviceCollection();
  live.applyDiff(set(kA, VKDevicePropertyIsActive, Value(true)));
  const auto first = live.copy();
  const auto historyCopy = history.copy();
  const VKMutableDeviceCollection byValue = live;
  live.applyDiff(set(kB, VKDevicePropertyIsPaired, Value(true)));
  // Taken after the live collection gained B but before the first copy is changed. It must show A
  // alone, which proves it separate both from the collection its source came from and from its
  // source.
  const auto second = first->copy();
  // C becomes active while A still is, so A would win by order until the next line removes it.
  // Only then is C the first copy's active device.
  first->applyDiff(set(kC, VKDevicePropertyIsActive, Value(true)));
  first->applyDiff(VKDeviceCollectionDiff({{kA, VKDeviceDiffType::remove()}}));
  // This alters a record that both histories hold, not just the list of records. The live A must
  // have no note afterwards, so sharing has to be broken for the record as well as for the
  // collection.
  historyCopy->applyDiff(set(kA, "note", Value("copy")));

  const auto ids = [](const VKMutableDeviceCollection& c) { return c.pairingIDs(); };
  EXPECT_EQ(ids(live), (std::vector<UUID>{kA, kB}));
  EXPECT_EQ(live.activeDeviceID(), kA);
  EXPECT_TRUE(live.paired());
  EXPECT_EQ(live.objectForKeyedSubscript(kA)->valueForProperty("note"), nullptr);
  EXPECT_EQ(ids(*first), (std::vector<UUID>{kC}));
  EXPECT_EQ(first->activeDeviceID(), kC);
  EXPECT_FALSE(first->paired());
  for (const VKMutableDeviceCollection* unchanged : {static_cast<const VKMutableDeviceCollection*>(second.get()), &byValue}) {
    EXPECT_EQ(ids(*unchanged), (std::vector<UUID>{kA}));
    EXPECT_EQ(unchanged->activeDeviceID(), kA);
    EXPECT_FALSE(unchanged->paired());
  }
  const auto& copied = *historyCopy->deviceCollection();
  EXPECT_EQ(ids(copied), (std::vector<UUID>{kA}));
  ASSERT_NE(copied.objectForKeyedSubscript(kA)->valueForProperty("note"), nullptr);
  // Adding a note does not switch the active device, so the copy's index stays level with that of
  // its source.
  EXPECT_EQ(history.nextIndex(), 2u);
  EXPECT_EQ(historyCopy->nextIndex(), 2u);
}

TEST(SecureDevicePropertyID, OnlyItsOwnShapeReadsAsAPlaceholder) {
  const auto id = VKSecureDevicePropertyID::newID();
  EXPECT_EQ(VKSecureDevicePropertyID::fromValue(id.value()), id);
  // Near misses, each wrong in one way: the tag alone without a dictionary, the identifier as text
  // where a UUID is required, and the right entry with a second one beside it. Placeholders sit
  // among ordinary property values, so a looser reading could take a normal value for a reference
  // into the secure store.
  const Value notPlaceholders[] = {
      Value("VKSecureDevicePropertyID"),
      Value(Value::Dictionary{{Value("VKSecureDevicePropertyID"), Value(id.identifier().string())}}),
      Value(Value::Dictionary{{Value("VKSecureDevicePropertyID"), Value(id.identifier())}, {Value("x"), Value(1)}}),
  };
  for (const Value& v : notPlaceholders) EXPECT_FALSE(VKSecureDevicePropertyID::fromValue(v).has_value()) << v.description();
}

TEST(MiniUUIDSet, HoldsExactlyItsUUIDs) {
  // The members are given as C then A, while the array read further down lists A then C. Both must
  // compare equal, so the order of insertion may not leak into the set.
  auto set = VKMiniUUIDSet::initWithUUIDSet({kC, kA});
  EXPECT_TRUE(set.hasUUID(kA));
  EXPECT_TRUE(set.hasUUID(kC));
  EXPECT_FALSE(set.hasUUID(kB));
  EXPECT_EQ(VKMiniUUIDSet::fromValue(set.value()), set);
  EXPECT_EQ(VKMiniUUIDSet::fromValue(Value(Value::Array{Value(kA), Value(kC)})), set);
  // One element that is no UUID refuses the whole array; it is not skipped to leave a smaller set.
  // A lone UUID outside an array is not taken for a set of one either.
  EXPECT_FALSE(VKMiniUUIDSet::fromValue(Value(Value::Array{Value(kA), Value("x")})).has_value());
  EXPECT_FALSE(VKMiniUUIDSet::fromValue(Value(kA)).has_value());
}

TEST(RegistryFunctions, PairingErrorsDigestsAndInstallSettings) {
  // Code 0 yields an error object like the other codes, so a caller cannot treat a null result as
  // the sign of success.
  for (int64_t code : {0, 21, 39}) {
    auto error = vkGetPairingError(code);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->is("com.orvix.veskregistry.pairingerror", code));
  }
  // This is the well-known SHA-256 test vector for \"abc\". Empty input is hashed as well and
  // gives a full 32-byte digest, not an empty result.
  EXPECT_EQ(platform::hexString(VKSHA256(platform::dataFromString("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(VKSHA256({}).size(), 32u);

  // The functions below take no arguments and read the settings of the simulated system, so it has
  // to exist before they are called and stay alive until they return. The automated setting is
  // left alone to show that the three answers are independent.
  platform::system::sim::SimulatedSystem device;
  device.setInternalInstall(true);
  device.setDemoModeEnabled(true);
  EXPECT_TRUE(_VKIsInternalInstall());
  EXPECT_FALSE(_VKIsAutomated());
  EXPECT_TRUE(_VKIsDemoModeEnabled());
}

TEST(TermsEvent, ComesFromTheRecordAndSurvivesAnArchive) {
  // The class is registered before any archiving because the unarchiver below is asked for it by
  // name.
  VKTermsEvent::registerArchiveClass();
  VKPBTermsEvent record;
  record.setTermsText("These are the terms.");
  record.setEventType(4);
  record.setEventDate(12.5);
  record.setAcknowledgedDeviceName("Watch");
  record.setAcknowledgedDeviceSerialNumber("W1");
  record.setDisplayDeviceName("Phone");
  record.setDisplayDeviceSerialNumber("P1");
  auto event = VKTermsEvent::eventWithProtobuf(record);
  // The argument is a switch, not a digest: true computes the SHA-256 of the terms text the event
  // already has, and false drops the digest, as the end of the test shows. The text must therefore
  // be in place first.
  event->setTermsDigest(true);
  event->_setLoggingProcessName("setup");
  EXPECT_EQ(event->termsDigest(), VKSHA256(platform::dataFromString("These are the terms.")));

  platform::ErrorRef error;
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(event, &error);
  ASSERT_TRUE(data.has_value()) << (error ? error->description() : "");
  auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKTermsEvent>("VKTermsEvent", *data, &error);
  ASSERT_NE(back, nullptr) << (error ? error->description() : "");
  EXPECT_EQ(back->termsText(), "These are the terms.");
  EXPECT_EQ(back->eventType(), 4);
  EXPECT_EQ(back->eventDate(), 12.5);
  EXPECT_EQ(back->acknowledgedDeviceSerialNumber(), "W1");
  EXPECT_EQ(back->displayDeviceName(), "Phone");
  EXPECT_EQ(back->termsDigest(), event->termsDigest());
  EXPECT_EQ(back->loggingProcessName(), "setup");
  back->setTermsDigest(false);
  EXPECT_FALSE(back->termsDigest().has_value());

  // The same bytes are refused when another class is asked for: the result is null and the error
  // is filled in, so data of an unexpected type never reaches the caller as an object.
  EXPECT_EQ(platform::KeyedUnarchiver::unarchivedObjectOfClass<VKTermsEvent>("Other", *data, &error), nullptr);
  EXPECT_NE(error, nullptr);
}

}  // namespace

namespace {

TEST(DataFilePaths, EveryFileIsInTheStateDirectoryAndKeyedByCanonicalUUID) {
  platform::testing::TempDir temp;
  // Directories are redirected before the first path is asked for, which keeps every path below
  // inside the temporary directory.
  temp.usePlatformDirectories();
  const std::string dir = VKDataFilePaths::pathToVeskRegistryStateDirectory();
  EXPECT_EQ(dir, temp.stateDirectory());
  // The identifier is read from lower-case text, yet the file name must hold the upper-case form.
  // Otherwise one device could end up with two files, depending on how its identifier was written.
  const auto lower = UUID::fromString("0c0c0c0c-1111-4222-8333-444444444444");
  const std::string perID = VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(lower);
  EXPECT_NE(perID.find("0C0C0C0C-1111-4222-8333-444444444444"), std::string::npos);
  const std::string paths[] = {
      VKDataFilePaths::pathToVeskRegistryHistoryFile(),
      VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile(),
      perID,
      VKDataFilePaths::pathToVeskRegistryHistoryActiveStateMachineFile(std::nullopt),
      VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(lower),
      VKDataFilePaths::pathToVeskRegistryHistoryRecoveryManagerFile(std::nullopt),
      VKDataFilePaths::pathToVeskRegistryClassAFile(),
      VKDataFilePaths::pathToVeskRegistryMigrationRoutingSlip(),
      VKDataFilePaths::pathToVeskRegistryUDIDFile(),
      VKDataFilePaths::pathToTermsEventLog(),
      VKDataFilePaths::_pathToDevicePropertiesFile(),
      VKDataFilePaths::_pathToSecureDevicePropertiesFile(),
      VKDataFilePaths::_pathToRecoveryStateFile(),
  };
  std::set<std::string> distinct;
  for (const auto& path : paths) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The next check begins just past the separator and allows no further slash, which rules out
    // subdirectories.
    EXPECT_EQ(path.rfind(dir + "/", 0), 0u) << path;
    EXPECT_EQ(path.find('/', dir.size() + 1), std::string::npos) << path;
    distinct.insert(path);
  }
  // Two functions that gave the same path would overwrite each other's data. The per-device paths
  // are listed with and without an identifier, so those variants must differ too.
  EXPECT_EQ(distinct.size(), std::size(paths));
  EXPECT_EQ(VKDataFilePaths::pathToTermsEventLog(), dir + "/termsEventLog");
}

TEST(DeviceCollectionHistory, IllTypedValuesAreRefused) {
  VKDeviceCollectionHistory history;
  // Activating A through the history records a switch, found at index 1 below. That gives the
  // value form a switch entry as well as a device, so there is something to damage in each part.
  history.applyDiff(VKDeviceCollectionDiff({{kA, VKDeviceDiffType::update(
                                                     VKMutableDevice::diffsToActivate_withDate(true, platform::Date(5)))}}));
  auto back = VKDeviceCollectionHistory::fromValue(history.value());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->value(), history.value());
  EXPECT_EQ(back->switchAtIndex(1)->pairingID, kA);

  // Starts from the good value each time and replaces a single entry, so a refusal can only come
  // from that entry. A plain insert would leave an existing entry as it was, hence
  // insert_or_assign. Refusal means both a null result and a reason given to the caller.
  auto tampered = [&](const char* key, Value replacement) {
    Value::Dictionary d = *history.value().asDictionary();
    d.insert_or_assign(Value(key), std::move(replacement));
    std::string reason;
    EXPECT_EQ(VKDeviceCollectionHistory::fromValue(Value(d), &reason), nullptr) << key;
    EXPECT_FALSE(reason.empty()) << key;
  };
  tampered("nextIndex", Value(int64_t{1}));
  tampered("switchIndex", Value("1"));
  tampered("switches", Value(Value::Array{Value(1)}));
  // A fault deep inside one device, here a key that is no UUID and then a property name that is a
  // number, refuses the entire history. Dropping only the bad device would silently lose data.
  tampered("devices", Value(Value::Dictionary{{Value("not a uuid"), Value(Value::Dictionary{})}}));
  tampered("devices", Value(Value::Dictionary{{Value(kA), Value(Value::Dictionary{{Value(1), Value(2)}})}}));
}

}  // namespace
