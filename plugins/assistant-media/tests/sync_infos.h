#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/assistanthost/assistanthost.h"

// The begin and change infos the host hands a sync handler, keeping what the handler set.
struct RecordingSyncBeginInfo : platform::assistanthost::SyncBeginInfo {
  std::vector<std::string> resets;
  void resetWithValidity(const std::string& validity) override { resets.push_back(validity); }
};

struct RecordingSyncChangeInfo : platform::assistanthost::SyncChangeInfo {
  std::optional<std::string> anchor;
  std::optional<bool> isDelete;
  std::optional<platform::Value::Dictionary> object;
  void setPostAnchor(const std::string& a) override { anchor = a; }
  void setIsDelete(bool d) override { isDelete = d; }
  void setObject(const platform::Value::Dictionary& o) override { object = o; }
  bool touched() const { return anchor || isDelete || object; }
};
