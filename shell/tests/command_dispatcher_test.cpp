/*
 * Drives a dispatcher with three made-up commands whose handlers log each call in a Recorder. A
 * dispatch takes a command name and the arguments as JSON text, checks both, runs the handler and
 * returns an outcome holding a value or a failure string. The log lets the tests tell a refusal
 * before the handler from a failure returned by it, and the last test checks the JSON text an
 * outcome turns into.
 */
#include "command_dispatcher.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace lumenary {
namespace {

struct Recorder {
  std::vector<std::string> calls;
};

// The handlers hold the recorder by reference, so it must outlive the returned dispatcher; the
// tests declare it first for that reason. Each entry gives a name, the required argument keys and
// the handler.
CommandDispatcher make_dispatcher(Recorder& recorder) {
  return CommandDispatcher({
      {"read_session",
       {},
       [&](const CommandArguments&) {
         recorder.calls.push_back("read_session");
         return CommandOutcome::Ok(std::string("{}"));
       }},
      {"replace_session",
       {"expectedAccessToken", "json"},
       [&](const CommandArguments& args) {
         // at() throws on an absent key, so the handler relies on both keys being listed as
         // required above and checked before it runs.
         recorder.calls.push_back("replace_session:" + args.at("expectedAccessToken") + ":" +
                                  args.at("json"));
         return CommandOutcome::Ok(true);
       }},
      {"clear_session",
       {},
       [&](const CommandArguments&) {
         recorder.calls.push_back("clear_session");
         return CommandOutcome::Failure("Could not find home directory");
       }},
  });
}

// Here failure_contains is a fragment to search for, not the whole message, so wording around it
// may change without breaking the table.
struct RefusedCase {
  const char* name;
  const char* arguments;
  const char* failure_contains;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusedCase. Without it, failing cases would print as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name << " " << c.arguments; }

class DispatcherRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(DispatcherRefuses, WithoutRunningAnyHandler) {
  Recorder recorder;
  auto dispatcher = make_dispatcher(recorder);
  auto outcome = dispatcher.dispatch(GetParam().name, GetParam().arguments);
  EXPECT_FALSE(outcome.ok());
  EXPECT_NE(outcome.failure().find(GetParam().failure_contains), std::string::npos)
      << outcome.failure();
  // A failure alone isn't enough, since a handler can return one too; the empty log shows that the
  // refusal came first.
  EXPECT_TRUE(recorder.calls.empty());
}

// Covers unknown names, names differing only in case, required keys that are absent, null or not
// strings, and argument text that isn't a JSON object.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherRefuses,
    testing::Values(RefusedCase{"unknown_command", "{}", "not found"},
                    RefusedCase{"Read_Session", "{}", "not found"},
                    RefusedCase{"READ_SESSION", "{}", "not found"},
                    RefusedCase{"replace_session", R"({"json":"{}"})", "expectedAccessToken"},
                    RefusedCase{"replace_session", R"({"expectedAccessToken":"a"})",
                                "missing required key json"},
                    RefusedCase{"replace_session", R"({"expectedAccessToken":1,"json":"{}"})",
                                "expected a string"},
                    RefusedCase{"replace_session", R"({"expectedAccessToken":null,"json":"{}"})",
                                "expectedAccessToken"},
                    RefusedCase{"replace_session", R"({"expectedAccessToken":["a"],"json":"{}"})",
                                "expected a string"},
                    RefusedCase{"replace_session", R"(["a","b"])", "JSON object"},
                    RefusedCase{"replace_session", "not json", "JSON object"}));

TEST(CommandDispatcher, PassesStringArgumentsAndValues) {
  Recorder recorder;
  auto dispatcher = make_dispatcher(recorder);
  auto outcome =
      dispatcher.dispatch("replace_session", R"({"expectedAccessToken":"tok","json":"{\"a\":1}"})");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(std::get<bool>(outcome.value()), true);
  ASSERT_EQ(recorder.calls.size(), 1u);
  // The json argument is itself JSON inside a string. One level of escaping is removed, so
  // {\"a\":1} reaches the handler as the text {"a":1} and is not parsed further.
  EXPECT_EQ(recorder.calls[0], R"(replace_session:tok:{"a":1})");
  EXPECT_EQ(outcome.to_reply_json(), R"({"ok":true,"value":true})");
}

TEST(CommandDispatcher, ExtraArgumentsAreIgnoredAndEmptyArgumentsMeanNone) {
  Recorder recorder;
  auto dispatcher = make_dispatcher(recorder);
  // The extra key holds a number, yet it isn't refused: the string rule applies to the keys a
  // command lists.
  EXPECT_TRUE(dispatcher.dispatch("read_session", R"({"other":5})").ok());
  // Empty text counts as no arguments, unlike "not json" in the table above. It is enough here
  // because read_session requires no keys.
  EXPECT_TRUE(dispatcher.dispatch("read_session", "").ok());
  EXPECT_EQ(recorder.calls.size(), 2u);
}

TEST(CommandDispatcher, ReplyJsonCarriesFailureStringsAndNull) {
  EXPECT_EQ(CommandOutcome::Ok().to_reply_json(), R"({"ok":true,"value":null})");
  // The comparison is on exact text, so key order matters: error comes before ok, and ok before
  // value.
  EXPECT_EQ(CommandOutcome::Failure("Login failed: \"x\"").to_reply_json(),
            R"({"error":"Login failed: \"x\"","ok":false})");
  // The byte 0xff is never valid in UTF-8. It comes out as EF BF BD, the replacement character
  // U+FFFD, so a bad byte in a value still gives a usable reply.
  EXPECT_EQ(CommandOutcome::Ok(std::string("a\xff")).to_reply_json(),
            "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace lumenary
