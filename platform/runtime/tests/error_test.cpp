/*
 * Checks the texts an error yields: a localized description, taken from user info or else built
 * from domain and code; a full description; and a safe one made of domains and codes along the
 * chain of underlying errors. Matching by domain and code and lookups in user info are covered as
 * well.
 */
#include "platform/runtime/error.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ErrorTest, LocalizedDescriptionFallsBackToDomainAndCode) {
  EXPECT_EQ(Error::withDescription("D", 3, "It broke")->localizedDescription(), "It broke");
  EXPECT_EQ(Error::make("com.example", -7)->localizedDescription(),
            "The operation couldn't be completed. (com.example error -7.)");
  // A description of the wrong type is no description.
  auto odd = Error::make("D", 1, {{ErrorKey::kLocalizedDescription, 5}});
  EXPECT_EQ(odd->localizedDescription(), "The operation couldn't be completed. (D error 1.)");
}

TEST(ErrorTest, Description) {
  // The fallback sentence is quoted but UserInfo prints empty, so the fallback is built on demand
  // and not stored as an entry.
  EXPECT_EQ(Error::make("D", 1)->description(),
            "Error Domain=D Code=1 \"The operation couldn't be completed. (D error 1.)\" "
            "UserInfo={}");
  auto e = Error::make("D", 2, {{ErrorKey::kLocalizedDescription, "Nope"}, {"count", 3}});
  EXPECT_EQ(e->description(),
            "Error Domain=D Code=2 \"Nope\" UserInfo={LocalizedDescription=Nope, count=3}");
}

TEST(ErrorTest, UnderlyingErrorAndSafeDescription) {
  // Telling texts sit in user info at two levels, so the safe description can be seen to leave
  // them out while it still walks from top to root.
  auto root = Error::make("Root", 9, {{"peerName", "Alice's phone"}});
  auto middle = Error::make("Mid", 2, {{ErrorKey::kUnderlyingError, root},
                                       {ErrorKey::kLocalizedDescription, "secret 1234"}});
  auto top = Error::make("Top", -1, {{ErrorKey::kUnderlyingError, middle}});

  EXPECT_EQ(top->underlyingError(), middle);
  EXPECT_EQ(middle->underlyingError(), root);
  EXPECT_EQ(root->underlyingError(), nullptr);
  EXPECT_EQ(top->safeDescription(), "Top:-1 <- Mid:2 <- Root:9");
  EXPECT_EQ(root->safeDescription(), "Root:9");

  // Something other than an error under the underlying key is ignored.
  auto odd = Error::make("D", 1, {{ErrorKey::kUnderlyingError, "not an error"}});
  EXPECT_EQ(odd->underlyingError(), nullptr);
  EXPECT_EQ(odd->safeDescription(), "D:1");
}

TEST(ErrorTest, IsAndUserInfoValue) {
  auto e = Error::make("D", 4, {{"k", "v"}});
  EXPECT_TRUE(e->is("D", 4));
  EXPECT_FALSE(e->is("D", 5));
  EXPECT_FALSE(e->is("E", 4));
  // A null result ends the test here, because the next line dereferences it.
  ASSERT_NE(e->userInfoValue("k"), nullptr);
  EXPECT_EQ(*e->userInfoValue("k"), Value("v"));
  EXPECT_EQ(e->userInfoValue("missing"), nullptr);
}

}  // namespace
}  // namespace platform
