// The secret box and the store's memory and standing-rule accessors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "secret_box.h"
#include "server_process.h"
#include "store.h"

namespace lumenary::server {
namespace {

using testing::TempDir;

TEST(SecretBox, SealedTextOpensOnlyUnderItsOwnKeyAndUnaltered) {
  TempDir dir;
  SecretBox box = SecretBox::openOrCreate(dir.path());
  const std::string sealed = box.seal("sk-test-123");
  EXPECT_EQ(sealed.find("sk-test-123"), std::string::npos);
  EXPECT_NE(box.seal("sk-test-123"), sealed) << "a fresh nonce every time";
  EXPECT_EQ(box.open(sealed).value_or(""), "sk-test-123");
  EXPECT_EQ(SecretBox::openOrCreate(dir.path()).open(sealed).value_or(""), "sk-test-123");

  std::string altered = sealed;
  altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box.open(altered));
  EXPECT_FALSE(box.open("plain text"));
  TempDir other;
  EXPECT_FALSE(SecretBox::openOrCreate(other.path()).open(sealed));

  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "secret.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SecretBox, AMalformedKeyFileFailsLoudly) {
  TempDir dir;
  {
    std::ofstream out(dir.path() / "secret.key");
    out << "too short";
  }
  ::chmod((dir.path() / "secret.key").c_str(), 0600);
  EXPECT_THROW(SecretBox::openOrCreate(dir.path()), std::runtime_error);
}

TEST(StoreRules, EnforcedRulesAreAddedInOrderAndRemovedByText) {
  TempDir dir;
  Store store(dir.path());
  User user = store.findOrCreateUser("a@example.com", 1);
  User other = store.findOrCreateUser("b@example.com", 1);
  store.addEnforcedRule(user.id, "Use tabs", std::nullopt, "manual", 10);
  store.addEnforcedRule(user.id, "No emojis", std::string("corrected in 3 sessions"), "mined", 11);
  store.addEnforcedRule(user.id, "Use tabs", std::nullopt, "manual", 12);
  store.addEnforcedRule(other.id, "Use tabs", std::nullopt, "manual", 12);

  auto rules = store.enforcedRules(user.id);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[1].rule, "No emojis");
  EXPECT_EQ(rules[1].reason.value_or(""), "corrected in 3 sessions");
  EXPECT_EQ(store.removeEnforcedRules(user.id, "Use tabs"), 2);
  EXPECT_EQ(store.enforcedRules(user.id).size(), 1u);
  EXPECT_EQ(store.enforcedRules(other.id).size(), 1u);
}

}  // namespace
}  // namespace lumenary::server
