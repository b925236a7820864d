#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/accessibility/runtime.h"

// The functions the bundle's categories share. All but AXIsBloodTypeString are exported
// from the bundle under their own names for other code of the host process; they take C++
// types, so their callers are built with the bundle's compiler and standard library. All are called on the main
// thread.

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" {

// The key's text in the bundle's table "Accessibility" (the empty text when the table lacks
// it); nullopt only while the bundle cannot be found.
std::optional<std::string> accessibilityLocalizedString(const std::string& key);

// The spoken text of blood type 1-8 (A+, A-, B+, B-, AB+, AB-, O+, O-); the empty text for
// any other number.
std::string accessibiityStringForBloodType(int64_t bloodType);

// The spoken form of a text that holds a written blood type (the candidate): the text in
// lower case, the letters of the blood type marked to be read literally and the text's last
// minus sign marked as a blood-type sign. nullopt when the candidate is no written blood
// type or does not occur in the text.
std::optional<platform::accessibility::AttributedString> AXBloodTypeStringFromString(const std::optional<std::string>& text,
                                                                          const std::optional<std::string>& candidate);

// Shows a cell's picker and moves the screen reader's focus to it, keeping the first
// responder that appears meanwhile from pulling the focus back for 1.5 s.
void AXMoveFocusToPicker(const std::function<void()>& show, const std::function<platform::accessibility::ObjectRef()>& picker);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// Whether the candidate, in lower case, is one of "a+", "a-", "b+", "b-", "ab+", "ab-",
// "o+", "o-".
bool AXIsBloodTypeString(const std::optional<std::string>& candidate);

namespace welnixui::testing {
// Forgets the cached bundle object.
void forgetBundle();
}  // namespace welnixui::testing
