/*
 * Composes whole replies in advance, as scripts of timed chat events and state changes, without
 * calling any provider. composeReply looks for phrases in the message when the model is demo and
 * otherwise builds one local text reply. It feeds a ScriptBuilder, which counts output as text is
 * added, turns it into usage and cost when a step is closed, and hands the script over at finish
 * or fail. A step must be closed before finish, since the closing event reports only the totals of
 * closed steps.
 */
#include "runs/offline_model.h"

#include <algorithm>
#include <cctype>

#include "base/ids.h"

namespace lumenary::server {
namespace {

using nlohmann::json;

// Dollars per single token. For demo, 1,000 input and 200 output tokens cost 0.003 + 0.003 =
// 0.006.
struct Pricing {
  double input_per_token;
  double output_per_token;
};

Pricing pricingFor(const std::string& model) {
  // The offline model is free; the demo shows what a hosted model's bill looks like.
  if (model == "demo") return {3.0 / 1e6, 15.0 / 1e6};
  return {0, 0};
}

// Works byte by byte and keeps the length, so an offset found in the lowered text is valid in the
// original. The lambda takes unsigned char because tolower is undefined for most negative values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Four bytes per token, rounded up: 5 bytes count as 2, an empty text as 0.
int64_t estimateTokens(const std::string& text) {
  return static_cast<int64_t>((text.size() + 3) / 4);
}

size_t countWords(const std::string& text) {
  size_t words = 0;
  bool in_word = false;
  for (unsigned char c : text) {
    bool space = std::isspace(c) != 0;
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string quoted(const std::string& message) {
  std::string text = message.size() > 280 ? message.substr(0, 277) + "..." : message;
  std::string out = "> ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "> ";
  }
  return out;
}

json usageJson(int64_t input, int64_t output, int64_t cache_read, int64_t cache_write,
               double cost) {
  return json{{"input", input},
              {"output", output},
              {"cacheRead", cache_read},
              {"cacheWrite", cache_write},
              {"costUsd", cost}};
}

// Builds one script, once: finish and fail move it out. It keeps a reference to the request, which
// must outlive it.
class ScriptBuilder {
 public:
  ScriptBuilder(const ModelRequest& request, const Pace& pace)
      : request_(request), pace_(pace), pricing_(pricingFor(request.model)) {
    // A fixed base, the message and 40 tokens for each earlier turn: a 10-byte message on turn 3
    // gives 24 + 3 + 80 = 107.
    prompt_tokens_ = 24 + estimateTokens(request.message) + 40 * (request.turn_number - 1);
  }

  // Sends each word as its own token event and counts it as one output token, held until endStep.
  void text(const std::string& reply) {
    for (const std::string& piece : splitIntoTokens(reply)) {
      chat(json{{"type", "token"}, {"delta", piece}}, pace_.token_delay_ms);
      ++step_output_;
    }
  }

  // Returns the stored item so a caller can add to it; use the reference before adding another
  // item, as that may move it.
  ScriptItem& chat(json event, int delay_ms) {
    ScriptItem item;
    item.kind = ScriptItem::Kind::kChat;
    item.delay_ms = delay_ms;
    item.event = std::move(event);
    script_.items.push_back(std::move(item));
    return script_.items.back();
  }

  void state(const std::string& state, const std::string& reason, int delay_ms) {
    ScriptItem item;
    item.kind = ScriptItem::Kind::kState;
    item.delay_ms = delay_ms;
    item.state = state;
    item.reason = reason;
    script_.items.push_back(std::move(item));
  }

  // Closes one model call: its usage is reported and added to the turn's.
  void endStep(int64_t extra_input = 0, int64_t cache_read = 0) {
    ++step_;
    // A later call adds extra_input to the same base prompt. For "start a build" on turn 1 the
    // first call has 24 + 4 = 28 and the second 28 + 220 = 248, so the turn totals 276. cache_read
    // is reported beside the input and does not change the cost.
    const int64_t input = prompt_tokens_ + extra_input;
    const double cost = input * pricing_.input_per_token + step_output_ * pricing_.output_per_token;
    UsageTotals& total = script_.usage;
    total.calls += 1;
    total.input += input;
    total.output += step_output_;
    total.cache_read += cache_read;
    total.cost_usd += cost;
    chat(json{{"type", "step_usage"},
              {"step", step_},
              {"usage", usageJson(input, step_output_, cache_read, 0, cost)},
              {"cumulative", cumulative()}},
         0);
    step_output_ = 0;
  }

  void addOutput(int64_t tokens) { step_output_ += tokens; }

  Script finish() {
    chat(json{{"type", "done"},
              {"threadId", request_.thread_id},
              {"model", request_.model},
              {"usage", cumulative()},
              {"turn", {{"user", request_.turn_number}, {"assistant", request_.turn_number}}}},
         0);
    return std::move(script_);
  }

  // Ends with an error event in place of done. Steps closed earlier keep their usage; output added
  // since the last endStep is not counted.
  Script fail(const std::string& message, const std::string& reason) {
    chat(json{{"type", "error"}, {"message", message}}, pace_.token_delay_ms);
    script_.final_state = "failed";
    script_.final_reason = reason;
    script_.error_text = message;
    return std::move(script_);
  }

  const Pace& pace() const { return pace_; }

 private:
  json cumulative() const {
    const UsageTotals& t = script_.usage;
    return usageJson(t.input, t.output, t.cache_read, t.cache_write, t.cost_usd);
  }

  const ModelRequest& request_;
  Pace pace_;
  Pricing pricing_;
  Script script_;
  int64_t prompt_tokens_ = 0;
  int64_t step_output_ = 0;
  int64_t step_ = 0;
};

// The closing statement of which standing rules the reply was held to, so the
// loop is visible without a provider key. Nothing when none are enforced.
std::string heldTo(const std::vector<std::string>& rules) {
  if (rules.empty()) return {};
  std::string text = "\nHeld to " + std::to_string(rules.size()) +
                     (rules.size() == 1 ? " standing rule.\n\n" : " standing rules.\n\n");
  for (const std::string& rule : rules) {
    std::string line;
    // A line break inside a rule would break up its list item, so it becomes a space.
    for (char c : rule) line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    text += "- " + line + "\n";
  }
  return text;
}

// Serves every model but demo, and demo when no phrase matches, so the fixed demo texts do not
// carry the list of standing rules.
std::string localReply(const ModelRequest& request) {
  const std::string& message = request.message;
  std::string reply =
      "**Offline reply** from Lumenary's built-in local model.\n\nYou wrote:\n\n" +
      quoted(message) +
      "\n\nThis model runs entirely on your machine, so it cannot reason about your request "
      "the way a hosted model would. Here is what it can tell you:\n\n"
      "- Your message has " +
      std::to_string(countWords(message)) + " words and " + std::to_string(message.size()) +
      " characters.\n"
      "- This conversation now has " +
      std::to_string(request.turn_number) + (request.turn_number == 1 ? " turn" : " turns") +
      ".\n"
      "- For a real answer, pick a hosted model or add your own provider key in Settings.\n";
  return reply + heldTo(request.standing_rules);
}

std::string longReply() {
  std::string reply = "## A long answer\n\nHere is a deliberately long reply, in twelve parts.\n";
  for (int i = 1; i <= 12; ++i) {
    reply += "\n### Part " + std::to_string(i) +
             "\n\nThis paragraph exists to make the reply long enough to scroll. It carries a "
             "few sentences of steady, plain text so that streaming, wrapping and the view's "
             "follow-the-bottom behaviour can be watched at an ordinary pace. Paragraph " +
             std::to_string(i) + " of 12 ends here.\n";
  }
  reply += "\nThat is the end of the long answer.\n";
  return reply;
}

std::string codeReply() {
  return "Here is a small Python function with a test:\n\n"
         "```python\n"
         "def fizzbuzz(n: int) -> str:\n"
         "    if n % 15 == 0:\n"
         "        return \"FizzBuzz\"\n"
         "    if n % 3 == 0:\n"
         "        return \"Fizz\"\n"
         "    if n % 5 == 0:\n"
         "        return \"Buzz\"\n"
         "    return str(n)\n"
         "\n"
         "\n"
         "assert [fizzbuzz(i) for i in (3, 5, 15, 7)] == [\"Fizz\", \"Buzz\", \"FizzBuzz\", "
         "\"7\"]\n"
         "```\n\n"
         "Run it with `python3 fizzbuzz.py`; no output means the check passed.\n";
}

// "start a build" (and its failing, stalling and no-op variants): the
// scenario and the task's title — the words after the phrase, else a default.
std::optional<std::pair<std::string, std::string>> buildScenario(const std::string& message) {
  const std::string lowered = lower(message);
  static const struct {
    const char* phrase;
    const char* scenario;
    const char* title;
  } kPhrases[] = {
      {"start a failing build", "fail", "Migrate the settings store"},
      {"start a stalling build", "stall", "Refactor the sync engine"},
      {"start a no-op build", "noop", "Tidy the settings module"},
      {"start a build", "ship", "Add a dark mode toggle"},
  };
  // Table order decides, not position in the message: a text with both "start a build" and "start
  // a failing build" gets fail.
  for (const auto& entry : kPhrases) {
    const size_t at = lowered.find(entry.phrase);
    if (at == std::string::npos) continue;
    std::string rest = message.substr(at + std::string(entry.phrase).size());
    // "Start a build: to add tests!" leaves ": to add tests!", then "to add tests!", "add tests!"
    // and "add tests", and ends as the title "Add tests".
    const size_t begin = rest.find_first_not_of(" \t\r\n:,-");
    rest = begin == std::string::npos ? std::string() : rest.substr(begin);
    for (const char* lead : {"to ", "for ", "that "}) {
      if (lower(rest).rfind(lead, 0) == 0) rest = rest.substr(std::string(lead).size());
    }
    while (!rest.empty() && std::string(" .!?\t\r\n").find(rest.back()) != std::string::npos) {
      rest.pop_back();
    }
    rest = rest.substr(0, rest.find('\n'));
    if (rest.size() > 80) rest = rest.substr(0, 80);
    while (!rest.empty() && (static_cast<unsigned char>(rest.back()) & 0xC0) == 0x80)
      rest.pop_back();
    if (!rest.empty() && (static_cast<unsigned char>(rest.back()) & 0xC0) == 0xC0) rest.pop_back();
    if (rest.empty()) return std::make_pair(std::string(entry.scenario), std::string(entry.title));
    rest[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    return std::make_pair(std::string(entry.scenario), rest);
  }
  return std::nullopt;
}

}  // namespace

// Each piece is a word with the whitespace after it, so joining the pieces gives back the exact
// text: "Hi there\n" becomes "Hi " and "there\n". Leading whitespace forms a piece of its own, and
// empty text gives none.
std::vector<std::string> splitIntoTokens(const std::string& text) {
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

Script composeReply(const ModelRequest& request, const Pace& pace) {
  ScriptBuilder builder(request, pace);
  if (request.model != "demo") {
    builder.text(localReply(request));
    builder.endStep();
    return builder.finish();
  }

  const std::string message = lower(request.message);
  // The checks below run in order and the first that returns wins, so "start a build for the
  // approval page" gets the approval script.
  auto asks = [&](const char* phrase) { return message.find(phrase) != std::string::npos; };

  if (asks("provider error")) {
    return builder.fail(
        "The model provider is unavailable right now (simulated provider error from the demo "
        "model).",
        "provider_unavailable");
  }
  // Does not return: the notice is put ahead of whatever script the rest of the message selects.
  if (asks("quota")) {
    builder.chat(json{{"type", "quota_notice"},
                      {"level", "warning"},
                      {"message", "You have used 90% of this month's included usage."},
                      {"degraded", false}},
                 pace.token_delay_ms);
  }
  if (asks("fail the run")) {
    builder.text("Starting on it. This run is going to stop part way through ");
    builder.endStep();
    return builder.fail("The run failed part way through (simulated failure from the demo model).",
                        "model_error");
  }
  if (asks("approval")) {
    builder.text("This step needs your approval before it can go on. ");
    builder.state("waiting_for_approval", "waiting_for_approval", pace.token_delay_ms);
    // No answer is read: the return to running is scripted, and its delay is the length of the
    // wait.
    builder.state("running", "authorization_confirmed", pace.approval_wait_ms);
    builder.text("Approved — carrying on. The approved step finished without problems.\n");
    builder.endStep();
    return builder.finish();
  }
  if (auto scenario = buildScenario(request.message)) {
    // The reply hands the work to a worker agent; the build runs on its own
    // and is followed in the build card under the tool call.
    BuildLaunch launch{newId("bld_"), scenario->first, scenario->second};
    // Start and end share this id, by which history pairs them; turn 2 gives call_2_1.
    const std::string call_id = "call_" + std::to_string(request.turn_number) + "_1";
    builder.text("I'll hand this to a worker agent and follow the build.\n\n");
    // The step is closed before the tool starts because history attaches the latest step's usage
    // to the next tool call.
    builder.endStep();
    builder.chat(json{{"type", "tool_use_start"},
                      {"callId", call_id},
                      {"name", "spawn_worker"},
                      {"input", {{"task", launch.title}}}},
                 pace.token_delay_ms);
    ScriptItem& started = builder.chat(
        json{{"type", "tool_use_end"},
             {"callId", call_id},
             {"resultPreview",
              json{{"build_id", launch.build_id}, {"status", "running"}, {"title", launch.title}}
                  .dump()},
             {"durationMs", pace.token_delay_ms * 4},
             {"resultBytes", 96}},
        pace.token_delay_ms * 4);
    // The launch rides on the tool's end item, and is set before the next text call adds items.
    // Its build id is the one in the preview above, so the client can follow the build.
    started.launch = launch;
    builder.text("The worker is on it: **" + launch.title +
                 "**. I'll tell you when the build ends.\n");
    builder.endStep(220, 12);
    return builder.finish();
  }
  if (asks("tool call")) {
    const std::string call_id = "call_" + std::to_string(request.turn_number) + "_1";
    builder.text("Let me look that up in your notes.\n\n");
    // The 8 words above plus 18 for the call make this step's output 26.
    builder.addOutput(18);
    builder.endStep();
    // Used both as the end item's delay and as durationMs, so the reported time matches the pause.
    const int tool_ms = pace.token_delay_ms * 10;
    builder.chat(json{{"type", "tool_use_start"},
                      {"callId", call_id},
                      {"name", "search_notes"},
                      {"input", {{"query", request.message.substr(0, 60)}, {"limit", 3}}}},
                 pace.token_delay_ms);
    const std::string preview = "3 notes found: \"Release checklist\", \"Weekly sync\", \"Ideas\"";
    builder.chat(json{{"type", "tool_use_end"},
                      {"callId", call_id},
                      {"resultPreview", preview},
                      {"durationMs", tool_ms},
                      {"resultBytes", 1843}},
                 tool_ms);
    builder.text(
        "I found three notes that match: **Release checklist**, **Weekly sync** and "
        "**Ideas**. The release checklist looks most relevant.\n");
    builder.endStep(460, 24);
    return builder.finish();
  }
  if (asks("code block")) {
    builder.text(codeReply());
  } else if (asks("long answer")) {
    builder.text(longReply());
  } else {
    builder.text(localReply(request));
  }
  // Shared by the three plain replies, each of which is a single model call.
  builder.endStep();
  return builder.finish();
}

}  // namespace lumenary::server
