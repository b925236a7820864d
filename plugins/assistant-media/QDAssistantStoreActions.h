/*
 * Declares three assistant commands of one shape: each builds on QDAssistantHandlerWith over the
 * host's Command, inherits its constructors, names its own class and overrides
 * performWithCompletion, which takes the reply callback. The two that add a media entity also
 * override setValue_forField and keep their input in public fields. The client-state command has
 * neither, so it works without input fields of its own.
 */
#pragma once

// Store actions: wishlist, acoustic-recognition history, and the subscription client
// state the assistant asks for.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/assistanthost/assistanthost.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

// Media-remote option and command numbers of these actions.
inline constexpr const char* QDAssistantTrackIDOptionKey = "TrackID";
inline constexpr uint32_t QDAssistantCommandAddTrackToWishList = 23;
inline constexpr const char* QDAssistantWishlistBagKey = "addToWishlistBaseUrl";
// Posted once a client state has gone to the assistant.
inline constexpr const char* QDAssistantSubscriptionClientStateDidChangeNotification =
    "com.orvix.assistant.subscriptionClientStateDidChange";

using QDAssistantReplyObjectCompletion = std::function<void(const platform::assistanthost::HostObject& reply)>;

// The wishlist parameters from an offer's buy parameters ("a=1&b=x%20y"): pairs of
// exactly two pieces, values percent-decoded (undecodable ones left out).
std::map<std::string, std::string> QDAssistantWishlistParametersFromBuyParameters(const std::string& buyParameters);

// Two add paths are declared, one by store ID alone and one that also takes a station hash for
// radio tracks.
class QDAssistantAddMediaEntityToWishList : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantAddMediaEntityToWishList"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;

  // Optional, so "no ID given" stays distinct from an ID of 0.
  std::optional<int64_t> storeItemID;

  // The completion gets its reply by const reference, so a callback that needs the object after it
  // returns must copy it.
  void _addTrackToWishListWithStoreID_completion(int64_t storeID, QDAssistantReplyObjectCompletion completion);
  void _addRadioTrackToWishListWithStoreID_stationHash_completion(int64_t storeID, const std::string& stationHash,
                                                                  QDAssistantReplyObjectCompletion completion);
  // The station hash may be missing even when a track ID is passed, so the completion has to
  // handle both cases.
  void _fetchCurrentRadioTrackInfoWithCompletion(
      std::function<void(int64_t trackID, std::optional<std::string> stationHash)> completion);
};

class QDAssistantAddMediaEntityToAcousticIDHistory : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantAddMediaEntityToAcousticIDHistory"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;

  // Starts at 0 and is not optional: here an unset ID and an ID of 0 look the same, unlike in the
  // wishlist command.
  int64_t storeItemID = 0;
  std::string affiliateID;
};

class QDAssistantGetKabloClientState : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  std::string className() const override { return "QDAssistantGetKabloClientState"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;
};
