/*
 * Checks two sources of entitlement answers: a service that looks up an executable's path in a
 * property list, and a simulated one that stands in as the shared service while it is in scope.
 * The first test rewrites one table file and asks the same service object again, so the answers
 * must follow the file's present content.
 */
#include "platform/entitlements/entitlements.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "platform/testing/temp_dir.h"

namespace platform::entitlements {
namespace {

// The body is spliced in unescaped, so it must be well-formed XML already. A failed ASSERT leaves
// only this helper; the calling test runs on.
void writeTable(const std::string& path, const std::string& body) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
  ASSERT_TRUE(files::writeFileAtomically(path, Data(xml.begin(), xml.end()), 0600));
}

TEST(TableEntitlementServiceTest, GrantsOnlyTrueToTheListedExecutable) {
  testing::TempDir dir;
  std::string table = files::joinPath(dir.path(), "entitlements.plist");
  // The test process is its own peer: a live pid that the service can turn into an executable
  // path, wherever the binary was built.
  ipc::PeerCredentials self{::getpid(), ::getuid(), ::getgid()};
  TableEntitlementService service(table);
  std::string me = service.executablePath(self);
  ASSERT_FALSE(me.empty());

  // No table at all: nothing is held.
  EXPECT_FALSE(service.hasEntitlement(self, "com.orvix.a"));

  writeTable(table, "<dict><key>" + me + "</key><dict><key>com.orvix.a</key><true/><key>com.orvix.b</key><false/>"
                    "<key>com.orvix.c</key><integer>1</integer></dict>"
                    "<key>/usr/bin/other</key><dict><key>com.orvix.d</key><true/></dict></dict>");
  EXPECT_TRUE(service.hasEntitlement(self, "com.orvix.a"));
  EXPECT_FALSE(service.hasEntitlement(self, "com.orvix.b"));
  EXPECT_FALSE(service.hasEntitlement(self, "com.orvix.c"));   // only the boolean true grants
  EXPECT_FALSE(service.hasEntitlement(self, "com.orvix.d"));   // another executable's grant
  EXPECT_FALSE(service.hasEntitlement(ipc::PeerCredentials{}, "com.orvix.a"));  // unknown process

  writeTable(table, "<array/>");  // not a table: nothing is held
  EXPECT_FALSE(service.hasEntitlement(self, "com.orvix.a"));
}

TEST(SimulatedEntitlementsTest, AnswersByProcessWhileItLives) {
  auto before = EntitlementService::shared();
  {
    sim::SimulatedEntitlements entitlements;
    entitlements.setProcess(42, "/usr/libexec/setupd", {{Value("com.orvix.a"), Value(true)}});
    ipc::PeerCredentials peer{42, 501, 501};
    EXPECT_TRUE(EntitlementService::shared()->hasEntitlement(peer, "com.orvix.a"));
    EXPECT_EQ(EntitlementService::shared()->executablePath(peer), "/usr/libexec/setupd");
    // Same user and group as process 42, yet nothing is held: the grant hangs on the pid.
    EXPECT_FALSE(EntitlementService::shared()->hasEntitlement(ipc::PeerCredentials{43, 501, 501}, "com.orvix.a"));
    entitlements.removeProcess(42);
    EXPECT_FALSE(EntitlementService::shared()->hasEntitlement(peer, "com.orvix.a"));
  }
  EXPECT_EQ(EntitlementService::shared(), before);
}

}  // namespace
}  // namespace platform::entitlements
