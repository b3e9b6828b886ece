// The secret box and the store's memory and standing-rule accessors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/secret_box.h"
#include "server_process.h"
#include "storage/store.h"

namespace lumenary::server {
namespace {

using testing::TempDir;

// Follows one sealed text through reopening with the same key, alteration, and a key from another
// directory. A text that cannot be opened gives an empty result and not an exception.
TEST(SecretBox, SealedTextOpensOnlyUnderItsOwnKeyAndUnaltered) {
  TempDir dir;
  SecretBox box = SecretBox::openOrCreate(dir.path());
  const std::string sealed = box.seal("sk-test-123");
  EXPECT_EQ(sealed.find("sk-test-123"), std::string::npos);
  EXPECT_NE(box.seal("sk-test-123"), sealed) << "a fresh nonce every time";
  EXPECT_EQ(box.open(sealed).value_or(""), "sk-test-123");
  // A second box on the same directory has to load the key the first one saved; a newly made key
  // could not open the text.
  EXPECT_EQ(SecretBox::openOrCreate(dir.path()).open(sealed).value_or(""), "sk-test-123");

  std::string altered = sealed;
  // The replacement is chosen to differ from what is there: an 'A' becomes 'B' and anything else
  // becomes 'A'. Writing a fixed letter would sometimes leave the text unaltered.
  altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box.open(altered));
  EXPECT_FALSE(box.open("plain text"));
  TempDir other;
  EXPECT_FALSE(SecretBox::openOrCreate(other.path()).open(sealed));

  struct stat info {};
  // ASSERT stops the test if the file is missing, since info would then hold nothing to check.
  ASSERT_EQ(::stat((dir.path() / "secret.key").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions, which must be read
  // and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SecretBox, AMalformedKeyFileFailsLoudly) {
  TempDir dir;
  {
    std::ofstream out(dir.path() / "secret.key");
    out << "too short";
  }
  ::chmod((dir.path() / "secret.key").c_str(), 0600);
  // The stream is closed and the mode is already 0600, so the nine characters of content are what
  // is wrong. Replacing the key silently would leave everything sealed under the old one
  // unreadable, hence the exception.
  EXPECT_THROW(SecretBox::openOrCreate(dir.path()), std::runtime_error);
}

// Equal texts are kept as separate rules, so the first user has three. Removing by text deletes
// both copies and returns 2, and the other user's identical rule stays.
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

// The run-event statements are prepared once and reused: every append and read
// must still see its own bindings, and a field an event does not carry keeps
// its stored value.
TEST(StoreRuns, EventsAppendAndReadAgainWithKeptStatements) {
  TempDir dir;
  Store store(dir.path());
  User user = store.findOrCreateUser("a@example.com", 1);
  store.createThread(ThreadRecord{"thr_1", user.id, "Title", 1, 1});
  RunRecord run;
  run.id = "run_1";
  run.user_id = user.id;
  run.thread_id = "thr_1";
  run.idempotency_key = "key-1";
  run.state = "queued";
  run.message = "hello";
  run.created_at = 1;
  run.updated_at = 1;
  // The run is created together with its first event, seq 1, so the appends below are numbered
  // from 2.
  store.createRun(run, EventRecord{1, "run.state_changed", R"({"state":"queued"})", 1});

  // An append to an unknown run returns no seq. It comes first, so the appends after it also show
  // that a miss does not disturb the kept statements.
  EXPECT_FALSE(store.appendEvent("run_missing", Store::Append{"chat.token", "{}", 2}));
  Store::Append failed{"run.state_changed", R"({"state":"failed"})", 3};
  failed.new_state = "failed";
  failed.error_text = "boom";
  failed.usage = UsageTotals{2, 10, 20, 0, 0, 0.5};
  EXPECT_EQ(store.appendEvent("run_1", Store::Append{"chat.token", R"({"content":"a"})", 2}), 2);
  EXPECT_EQ(store.appendEvent("run_1", failed), 3);
  EXPECT_EQ(store.appendEvent("run_1", Store::Append{"chat.token", R"({"content":"b"})", 4}), 4);

  auto stored = store.runById("run_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, "failed") << "a later event without a state keeps it";
  EXPECT_EQ(stored->error_text.value_or(""), "boom");
  EXPECT_EQ(stored->usage.output, 20);
  // The time follows the last event, even though that event carried no state, error or usage.
  EXPECT_EQ(stored->updated_at, 4);

  // The second round repeats the same read after the statement has already run to its end. Events
  // after 1 are those with seq 2, 3 and 4, so after[2] is the last.
  for (int round = 0; round < 2; ++round) {
    auto after = store.eventsAfter("run_1", 1);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].data, R"({"content":"a"})");
    EXPECT_EQ(after[2].seq, 4);
  }
  EXPECT_EQ(store.eventsAfter("run_1", 4).size(), 0u);
  EXPECT_EQ(store.eventsAfter("run_missing", 0).size(), 0u);
}

}  // namespace
}  // namespace lumenary::server
