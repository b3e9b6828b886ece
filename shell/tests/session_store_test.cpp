/*
 * Exercises the session file and the auth token file inside a temporary home directory. Session
 * commands receive a SessionFiles value that pairs a home lookup with a lock, and they report
 * problems as failed outcomes. The tests cover exact text round trips, file mode, replacement that
 * depends on the stored access token, and a lock that stays unusable after an exception. One test
 * kills a writing child process to show that a store is all or nothing.
 */
#include "session_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "temp_home.h"

namespace lumenary {
namespace {

using testing::TempHome;

const std::filesystem::path kSession = ".lumenary/session.json";

class SessionStoreTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture, so a lock poisoned in one test does not affect the next.
  SessionFiles files() { return SessionFiles{home_.provider(), &lock_}; }
  TempHome home_;
  SessionFileLock lock_;
};

// An outcome can hold other types than text, such as the bool from replace_session. For those a
// marker string is returned, so the caller's comparison fails with a readable message.
std::string text_of(const CommandOutcome& outcome) {
  EXPECT_TRUE(outcome.ok()) << outcome.failure();
  auto* text = std::get_if<std::string>(&outcome.value());
  return text ? *text : "<not a string>";
}

TEST_F(SessionStoreTest, FirstStartReadFailsReplaceIsFalseClearSucceeds) {
  auto read = read_session(files());
  EXPECT_FALSE(read.ok());
  EXPECT_NE(read.failure().find("No such file or directory"), std::string::npos);
  auto replaced = replace_session(files(), "token", R"({"accessToken":"new"})");
  ASSERT_TRUE(replaced.ok());
  // A missing file is not an error for a replace: the command succeeds, reports false and creates
  // nothing.
  EXPECT_EQ(std::get<bool>(replaced.value()), false);
  EXPECT_FALSE(home_.exists(kSession));
  EXPECT_TRUE(clear_session(files()).ok());
  // The second call finds nothing to remove and has to succeed as well.
  EXPECT_TRUE(clear_session(files()).ok());
}

TEST_F(SessionStoreTest, StoreThenReadReturnsTheTextUnchanged) {
  // The odd spacing, the line break and the two-byte character would not all survive parsing and
  // writing out again, so equality shows that the text is stored as it came.
  const std::string text = "{ \"accessToken\" : \"a\",\n \"x\": \"\xC3\xA9\" }  ";
  ASSERT_TRUE(store_session(files(), text).ok());
  EXPECT_EQ(text_of(read_session(files())), text);
  EXPECT_EQ(home_.read(kSession), text);
}

TEST_F(SessionStoreTest, EmptyStoreReadsBackEmpty) {
  ASSERT_TRUE(store_session(files(), "").ok());
  EXPECT_EQ(text_of(read_session(files())), "");
}

TEST_F(SessionStoreTest, ReadRejectsInvalidUtf8) {
  // The byte FF cannot occur in valid UTF-8.
  home_.write(kSession, "{\"a\":\"\xFF\"}");
  EXPECT_FALSE(read_session(files()).ok());
}

TEST_F(SessionStoreTest, ModeIs0600AfterStoreEvenWhenWidenedBefore) {
  ASSERT_TRUE(store_session(files(), "one").ok());
  EXPECT_EQ(home_.mode(kSession), 0600u);
  ::chmod((home_.path() / kSession).c_str(), 0666);
  ASSERT_TRUE(store_session(files(), "two").ok());
  EXPECT_EQ(home_.mode(kSession), 0600u);
  ::chmod((home_.path() / kSession).c_str(), 0644);
  // The replace below needs a stored access token to match, and the "two" left by the last store
  // is not JSON.
  home_.write(kSession, R"({"accessToken":"t"})");
  ASSERT_TRUE(replace_session(files(), "t", "three").ok());
  EXPECT_EQ(home_.mode(kSession), 0600u);
  EXPECT_EQ(home_.read(kSession), "three");
}

TEST_F(SessionStoreTest, CreatesTheDirectoryOnDemand) {
  EXPECT_FALSE(home_.exists(".lumenary"));
  ASSERT_TRUE(store_session(files(), "x").ok());
  EXPECT_TRUE(home_.exists(kSession));
}

struct ReplaceCase {
  const char* name;
  const char* stored;
  const char* expected_token;
  // Both the bool the command returns and whether the file's text changes.
  bool written;
};

// Takes the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in that base a second time.
class ReplaceSessionTest : public SessionStoreTest,
                           public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplaceSessionTest, ComparesTheStoredAccessTokenExactly) {
  const ReplaceCase& c = GetParam();
  home_.write(kSession, c.stored);
  // The new text is not JSON, so the matching rows also show that only the stored text is parsed.
  auto outcome = replace_session(files(), c.expected_token, "NEW TEXT");
  ASSERT_TRUE(outcome.ok()) << outcome.failure();
  EXPECT_EQ(std::get<bool>(outcome.value()), c.written);
  EXPECT_EQ(home_.read(kSession), c.written ? "NEW TEXT" : c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceSessionTest,
    ::testing::Values(ReplaceCase{"Match", R"({"accessToken":"abc","x":1})", "abc", true},
                      ReplaceCase{"EscapedMatch", R"({"accessToken":"a\u0062c"})", "abc", true},
                      ReplaceCase{"DifferentCase", R"({"accessToken":"abc"})", "ABC", false},
                      ReplaceCase{"Different", R"({"accessToken":"abc"})", "abd", false},
                      ReplaceCase{"NullToken", R"({"accessToken":null})", "null", false},
                      ReplaceCase{"NumberToken", R"({"accessToken":12})", "12", false},
                      ReplaceCase{"MissingToken", R"({"refreshToken":"abc"})", "abc", false},
                      ReplaceCase{"Array", R"([{"accessToken":"abc"}])", "abc", false},
                      ReplaceCase{"String", R"("abc")", "abc", false},
                      ReplaceCase{"EmptyExpectedVsEmpty", R"({"accessToken":""})", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Unreadable JSON is a failure, unlike a token that differs, and the file must stay as it was.
TEST_F(SessionStoreTest, ReplaceWithInvalidStoredJsonGivesTheParserMessage) {
  home_.write(kSession, "{not json");
  auto outcome = replace_session(files(), "abc", "NEW");
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.failure().find("parse error"), std::string::npos) << outcome.failure();
  EXPECT_EQ(home_.read(kSession), "{not json");
}

TEST_F(SessionStoreTest, ClearRemovesTheFileButKeepsTheDirectory) {
  ASSERT_TRUE(store_session(files(), "x").ok());
  ASSERT_TRUE(clear_session(files()).ok());
  EXPECT_FALSE(home_.exists(kSession));
  EXPECT_TRUE(home_.exists(".lumenary"));
  EXPECT_FALSE(read_session(files()).ok());
}

TEST_F(SessionStoreTest, MissingHomeFailsEveryCommand) {
  // The lookup returns no path, which has to stop each command before it touches a file.
  SessionFiles no_home{[] { return std::optional<std::filesystem::path>(); }, &lock_};
  for (const auto& outcome :
       {read_session(no_home), store_session(no_home, "x"), replace_session(no_home, "a", "b"),
        clear_session(no_home), read_auth_token(no_home.home)}) {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure(), "Could not find home directory");
  }
}

TEST_F(SessionStoreTest, AHolderThatThrowsPoisonsTheLockForGood) {
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
    auto guard = lock_.acquire();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  // The second pass shows that reporting the poisoned lock does not reset it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto outcome = read_session(files());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure(), "Session file lock was poisoned");
  }
  EXPECT_EQ(store_session(files(), "x").failure(), "Session file lock was poisoned");
  EXPECT_FALSE(home_.exists(kSession));
}

TEST_F(SessionStoreTest, AHandlerThatThrowsPoisonsTheLock) {
  // The exception comes from the home lookup inside read_session. The caller sees a failed outcome
  // and no exception, yet the next call with a working lookup finds the lock poisoned, so the
  // lookup runs while the lock is held.
  SessionFiles throwing{[]() -> std::optional<std::filesystem::path> {
                          throw std::runtime_error("home lookup blew up");
                        },
                        &lock_};
  EXPECT_FALSE(read_session(throwing).ok());
  EXPECT_EQ(read_session(files()).failure(), "Session file lock was poisoned");
}

// A writer killed at arbitrary points must leave the old or the new text, never
// a torn file.
TEST_F(SessionStoreTest, AKilledWriterLeavesTheOldOrTheNewSession) {
  // The two texts differ in length and in filler, so a cut or mixed file equals neither.
  const std::string old_text =
      "{\"accessToken\":\"old\",\"pad\":\"" + std::string(300000, 'o') + "\"}";
  const std::string new_text =
      "{\"accessToken\":\"new\",\"pad\":\"" + std::string(200000, 'n') + "\"}";
  ASSERT_TRUE(store_session(files(), old_text).ok());
  // The delay before the kill cycles through seven values, from 1.0 ms in round 0 to 11.2 ms in
  // round 6, to hit different moments of a write.
  for (int round = 0; round < 25; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SessionFileLock own_lock;
      SessionFiles child_files{home_.provider(), &own_lock};
      // The loop has no exit, so the child ends only by the kill and never runs the rest of the
      // test.
      for (int i = 0;; ++i) (void)store_session(child_files, i % 2 ? old_text : new_text);
    }
    ::usleep(1000 + 1700 * (round % 7));
    ::kill(child, SIGKILL);
    // Once the child has been reaped, no writer is left to change the file during the checks.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string seen = home_.read(kSession);
    ASSERT_TRUE(seen == old_text || seen == new_text) << "torn file of " << seen.size() << " bytes";
    EXPECT_EQ(home_.mode(kSession), 0600u);
  }
}

// An empty optional means that the file is not created, which differs from a file with empty text.
struct TokenCase {
  const char* name;
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::string expected;
};

class ReadAuthTokenTest : public SessionStoreTest,
                          public ::testing::WithParamInterface<TokenCase> {};

TEST_P(ReadAuthTokenTest, TrimsAndFallsBack) {
  const TokenCase& c = GetParam();
  if (c.first) home_.write(".lumenary/auth-token", *c.first);
  if (c.second) home_.write(".tessera/auth-token", *c.second);
  EXPECT_EQ(text_of(read_auth_token(home_.provider())), c.expected);
}

// The second file is used only when the first cannot be read as text. A file of white space counts
// as read, so it gives an empty token although the other file has one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAuthTokenTest,
    ::testing::Values(TokenCase{"FirstTrimmed", "  lmn_abc\r\n", "other", "lmn_abc"},
                      TokenCase{"WhiteSpaceOnlyIsEmptyWithoutFallback", " \n\t ", "other", ""},
                      TokenCase{"SecondWhenFirstMissing", std::nullopt, "\nlmn_second\n",
                                "lmn_second"},
                      TokenCase{"SecondWhenFirstIsNotUtf8", "\xFF\xFE", "tok", "tok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionStoreTest, ReadAuthTokenNamesBothPathsWhenBothFail) {
  auto outcome = read_auth_token(home_.provider());
  ASSERT_FALSE(outcome.ok());
  const std::string first = (home_.path() / ".lumenary/auth-token").string();
  const std::string second = (home_.path() / ".tessera/auth-token").string();
  // With both files missing, the message names both paths but carries the system error only once.
  EXPECT_EQ(outcome.failure(), "Failed to read auth token from " + first + " or " + second +
                                   ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumenary
