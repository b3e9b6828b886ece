// Unit tests of the account domain on a real store in a temporary data
// directory: devices and their one primary, the install id, API-token use
// stamps, and account deletion that finds every owned row from the schema.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "account/account_deletion.h"
#include "account/devices.h"
#include "account/machine_identity.h"
#include "auth/auth.h"
#include "base/ids.h"
#include "server_process.h"
#include "storage/store.h"

namespace lumenary::server {
namespace {

using testing::TempDir;

// The member order matters: the store opens inside dir_, devices_ works on the store's own
// database, and both users are created through the store. Destruction runs the other way, so the
// store is gone before its directory object.
class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(initCrypto()); }
  TempDir dir_;
  Store store_{dir_.path()};
  DeviceStore devices_{store_.database()};
  User ann_ = store_.findOrCreateUser("ann@example.com", 1000);
  User bob_ = store_.findOrCreateUser("bob@example.com", 1000);

  std::vector<std::string> primaries(const std::string& user_id) {
    std::vector<std::string> out;
    for (const DeviceRecord& d : devices_.devices(user_id)) {
      if (d.is_primary) out.push_back(d.install_id);
    }
    return out;
  }

  // Every (table, column) of the database that holds this text.
  std::vector<std::string> placesHolding(const std::string& text) {
    Database& db = store_.database();
    std::vector<std::string> tables;
    {
      // Reads the table names from the live schema, so tables a test creates itself are searched
      // too. Views, shadow tables and SQLite's internal tables are left out.
      Statement s = db.prepare(
          "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', "
          "'virtual') AND name NOT LIKE 'sqlite_%'");
      while (s.step()) tables.push_back(s.text(0));
    }
    std::vector<std::string> found;
    for (const std::string& table : tables) {
      std::vector<std::string> columns;
      {
        Statement s = db.prepare("SELECT name FROM pragma_table_info(?)");
        s.bind(1, table);
        while (s.step()) columns.push_back(s.text(0));
      }
      for (const std::string& column : columns) {
        // Table and column names cannot be bound as parameters, so they are quoted into the text
        // while the value is bound. The cast lets columns of any type be compared, and only a
        // whole cell counts as a match: searching for a user id does not find "w_" plus that id.
        Statement s = db.prepare("SELECT count(*) FROM \"" + table + "\" WHERE CAST(\"" + column +
                                 "\" AS TEXT) = ?");
        s.bind(1, text);
        if (s.step() && s.integer(0) > 0) found.push_back(table + "." + column);
      }
    }
    return found;
  }
};

// The first device of a user becomes primary without asking, and makePrimary moves the flag
// instead of adding a second one. Calls with an unknown device or by the wrong user return false
// and must leave the current primary alone, which is why the list is checked again after them.
TEST_F(AccountStoreTest, FirstDeviceIsPrimaryAndExactlyOneStaysPrimary) {
  DeviceRecord laptop =
      devices_.registerDevice(ann_.id, {"inst_a", "laptop", "Linux x86_64", {}}, 10);
  DeviceRecord desk =
      devices_.registerDevice(ann_.id, {"inst_b", "desk", "Darwin arm64", "Mac14,2"}, 20);
  EXPECT_TRUE(laptop.is_primary);
  EXPECT_FALSE(desk.is_primary);
  EXPECT_EQ(primaries(ann_.id), std::vector<std::string>{"inst_a"});

  EXPECT_TRUE(devices_.makePrimary(ann_.id, desk.id));
  EXPECT_EQ(primaries(ann_.id), std::vector<std::string>{"inst_b"});
  EXPECT_FALSE(devices_.makePrimary(ann_.id, "dev_unknown"));
  EXPECT_FALSE(devices_.makePrimary(bob_.id, laptop.id)) << "another user's device";
  EXPECT_EQ(primaries(ann_.id), std::vector<std::string>{"inst_b"});

  // The same machine for a second user is a device of its own, primary there.
  EXPECT_TRUE(
      devices_.registerDevice(bob_.id, {"inst_a", "laptop", "Linux x86_64", {}}, 30).is_primary);
}

// The install id identifies the machine within one user's account, so a second registration must
// return the same row. Name, model and last-seen time follow the new report, while custom name and
// primary flag survive it.
TEST_F(AccountStoreTest, ReRegisteringRefreshesWhatTheMachineReportsButKeepsTheUsersChoices) {
  DeviceRecord first =
      devices_.registerDevice(ann_.id, {"inst_a", "old-host", "Linux x86_64", {}}, 10);
  ASSERT_TRUE(devices_.rename(ann_.id, first.id, "Work laptop"));
  DeviceRecord again =
      devices_.registerDevice(ann_.id, {"inst_a", "new-host", "Linux aarch64", "Pi 5"}, 99);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.name, "new-host");
  EXPECT_EQ(again.custom_name, "Work laptop");
  EXPECT_EQ(again.model, std::optional<std::string>("Pi 5"));
  EXPECT_EQ(again.last_seen_at, std::optional<int64_t>(99));
  EXPECT_TRUE(again.is_primary);
  EXPECT_EQ(devices_.devices(ann_.id).size(), 1u);

  EXPECT_TRUE(devices_.rename(ann_.id, first.id, "")) << "an empty name clears the custom name";
  EXPECT_EQ(devices_.devices(ann_.id)[0].custom_name, "");
  // Renaming is tied to the owner: bob uses a real device id here, and the call still fails.
  EXPECT_FALSE(devices_.rename(bob_.id, first.id, "mine now"));
}

TEST_F(AccountStoreTest, DeletionRemovesEveryRowOfTheUserIncludingTablesAddedLater) {
  Database& db = store_.database();
  // Tables another part of the server might add: one owned through user_id,
  // one only through a parent without a cascade, and a pair that reference
  // each other without cascades.
  db.exec(R"sql(
CREATE TABLE widgets (id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), label TEXT);
CREATE TABLE widget_parts (id INTEGER PRIMARY KEY, widget_id TEXT NOT NULL REFERENCES widgets(id), note TEXT);
CREATE TABLE notes (id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), widget_id TEXT REFERENCES widgets(id));
)sql");
  // Both users get the same set of rows, so bob serves as the control that shows deletion does not
  // reach too far. None of the foreign keys in the added tables cascades, so removing the users
  // row alone would not clear them.
  for (const User& user : {ann_, bob_}) {
    const std::string w = "w_" + user.id;
    db.prepare("INSERT INTO widgets VALUES (?, ?, 'x')").bind(1, w).bind(2, user.id).run();
    db.prepare("INSERT INTO widget_parts (widget_id, note) VALUES (?, 'p')").bind(1, w).run();
    db.prepare("INSERT INTO notes VALUES (?, ?, ?)")
        .bind(1, "n_" + user.id)
        .bind(2, user.id)
        .bind(3, w)
        .run();
    store_.createThread(ThreadRecord{"thr_" + user.id, user.id, "t", 1, 1});
    RunRecord run;
    run.id = "run_" + user.id;
    run.user_id = user.id;
    run.thread_id = "thr_" + user.id;
    run.idempotency_key = "k";
    run.state = "succeeded";
    store_.createRun(run, EventRecord{1, "run.accepted", "{}", 1});
    store_.setPreferences(user.id, "{\"a\":1}");
    store_.addEnforcedRule(user.id, "Use tabs", std::nullopt, "manual", 1);
    devices_.registerDevice(user.id, {"inst_a", "laptop", "Linux x86_64", {}}, 1);
    AuthService auth(store_, AuthConfig{}, [] { return int64_t{5}; });
    auth.createApiToken(user, "ci");
  }
  // Proves that the search finds something beforehand; otherwise the empty results expected after
  // deletion would mean nothing.
  ASSERT_FALSE(placesHolding(ann_.id).empty());
  const auto bob_before = placesHolding(bob_.id);

  deleteUserData(db, ann_.id);

  EXPECT_EQ(placesHolding(ann_.id), std::vector<std::string>{});
  // These cells hold a prefix plus the user id, so the search for the bare id above cannot see
  // them. Parts carry no user_id and are tied to ann only through their widget.
  EXPECT_EQ(placesHolding("w_" + ann_.id), std::vector<std::string>{})
      << "child rows without user_id";
  EXPECT_EQ(placesHolding("run_" + ann_.id), std::vector<std::string>{}) << "run events";
  EXPECT_EQ(placesHolding(bob_.id), bob_before);
  // Comparing bob's places shows only which columns still hold his id, not how many rows there
  // are, so the parts are counted: two were inserted and one must remain.
  Statement parts = db.prepare("SELECT count(*) FROM widget_parts");
  parts.step();
  EXPECT_EQ(parts.integer(0), 1) << "the other user's part stays";
  EXPECT_FALSE(store_.userById(ann_.id).has_value());
  EXPECT_EQ(store_.findOrCreateUser("ann@example.com", 2000).id == ann_.id, false)
      << "the same email later is a new, empty account";
}

TEST_F(AccountStoreTest, ApiTokenUseIsStampedAtMostOnceAMinute) {
  int64_t now = 1'700'000'000'000;
  // The clock lambda captures now by reference, so changing the variable moves the time the
  // service sees.
  AuthService auth(store_, AuthConfig{}, [&] { return now; });
  CreatedApiToken created = auth.createApiToken(ann_, "ci-box");
  auto last_used = [&] { return store_.apiTokens(ann_.id).at(0).last_used_at; };
  EXPECT_EQ(last_used(), std::nullopt);
  ASSERT_TRUE(auth.authenticate(created.token).has_value());
  EXPECT_EQ(last_used(), std::optional<int64_t>(now));
  const int64_t first = now;
  // At 59,999 ms after the stamp, authentication succeeds but the stamp stays. One millisecond
  // later the full 60,000 have passed and it moves. The interval therefore runs from the stored
  // stamp, not from the latest use, which was only 1 ms ago.
  now += 59'999;
  ASSERT_TRUE(auth.authenticate(created.token).has_value());
  EXPECT_EQ(last_used(), std::optional<int64_t>(first));
  now += 1;
  ASSERT_TRUE(auth.authenticate(created.token).has_value());
  EXPECT_EQ(last_used(), std::optional<int64_t>(now));

  ASSERT_TRUE(store_.revokeApiToken(created.record.id, ann_.id, now + 5));
  EXPECT_EQ(store_.apiTokens(ann_.id).at(0).revoked_at, std::optional<int64_t>(now + 5));
  // The clock still stands 5 ms before the recorded revocation time, and the token is refused all
  // the same.
  EXPECT_FALSE(auth.authenticate(created.token).has_value());
  // A repeated revocation reports success, yet the later time now + 9 must not replace the first.
  EXPECT_TRUE(store_.revokeApiToken(created.record.id, ann_.id, now + 9));
  EXPECT_EQ(store_.apiTokens(ann_.id).at(0).revoked_at, std::optional<int64_t>(now + 5))
      << "revoking again keeps the first time";
}

TEST(MachineIdentityTest, InstallIdIsCreatedPrivatelyOnceAndKept) {
  TempDir dir;
  // This test has no fixture, so it sets up the crypto library itself.
  ASSERT_TRUE(initCrypto());
  auto first = loadMachineIdentity(dir.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->install_id.empty());
  EXPECT_FALSE(first->name.empty());
  EXPECT_NE(first->platform.find(' '), std::string::npos) << first->platform;
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "install-id").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second load from the same directory must read the stored id back instead of making a new
  // one.
  EXPECT_EQ(loadMachineIdentity(dir.path())->install_id, first->install_id);

  // A damaged file is replaced by a fresh id rather than trusted.
  std::ofstream(dir.path() / "install-id") << "../../etc\n";
  auto replaced = loadMachineIdentity(dir.path());
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced->install_id, "../../etc");
}

}  // namespace
}  // namespace lumenary::server
