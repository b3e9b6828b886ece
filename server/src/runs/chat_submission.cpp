/*
 * Takes a chat message from HTTP request to started run. submit checks the request, picks the
 * model, loads the standing rules and hands the resulting Turn to submitAnonymous or submitStored.
 * Both settle the conversation, have compose make the script and bindBuildLaunches attach its
 * launches, then start the run. The stored path first looks up the idempotency key and records
 * thread and run in the store; the anonymous path starts a transient run and registers its threads
 * in anonymous_.
 */
#include "runs/chat_submission.h"

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/title.h"
#include "http/http_util.h"
#include "http/json_response.h"
#include "providers/conversation_context.h"
#include "rules/system_prompt.h"
#include "runs/frames.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

constexpr size_t kMaxMessageBytes = 200 * 1024;

// What the request asks for, once it has passed every check.
struct ChatRequest {
  std::string message;
  std::string requested_model;
  bool anonymous = false;
  // Empty when the request names no conversation or gives an empty string; a new one is then made.
  std::optional<std::string> thread_id;
  std::string idempotency_key;
};

// `chat` is complete only when `refusal` is empty.
struct ReadRequest {
  std::optional<Response> refusal;
  ChatRequest chat;
};

ReadRequest refuse(int status, const std::string& message, const std::string& code) {
  return ReadRequest{errorResponse(status, message, code), {}};
}

ReadRequest readChatRequest(const Request& request) {
  auto body = parseJsonObject(request.body);
  if (!body) return refuse(400, "Request body is not a JSON object", "INVALID_JSON");
  const json message_value = body->value("message", json());
  if (!message_value.is_string() || trimWhitespace(message_value.get<std::string>()).empty()) {
    return refuse(400, "The message is empty", "INVALID_REQUEST");
  }
  ReadRequest out;
  ChatRequest& chat = out.chat;
  chat.message = trimWhitespace(message_value.get<std::string>());
  // Measured in bytes after trimming: the limit is 200 * 1024 = 204800, and white space around the
  // message does not count.
  if (chat.message.size() > kMaxMessageBytes) {
    return refuse(413, "The message is too long", "MESSAGE_TOO_LONG");
  }
  // From here to the key, a value of the wrong type is treated as absent, not refused: a numeric
  // `model` gives the default model, and the string "true" leaves `anonymous` false.
  const json model_value = body->value("model", json());
  chat.requested_model =
      model_value.is_string() ? model_value.get<std::string>() : defaultModelId();
  const json anonymous_value = body->value("anonymous", json(false));
  chat.anonymous = anonymous_value.is_boolean() && anonymous_value.get<bool>();
  const json thread_value = body->value("threadId", json());
  if (thread_value.is_string() && !thread_value.get<std::string>().empty()) {
    chat.thread_id = thread_value.get<std::string>();
  }

  const std::string header_key = trimWhitespace(request.header("idempotency-key"));
  const json body_key = body->value("idempotencyKey", json());
  std::string key = header_key;
  // The key may come in the header, the body or both, but two keys must be equal: header k1 with
  // body k2 is refused, while k1 in one place alone is used.
  if (body_key.is_string() && !body_key.get<std::string>().empty()) {
    if (!key.empty() && key != body_key.get<std::string>()) {
      return refuse(400, "The Idempotency-Key header and idempotencyKey differ",
                    "IDEMPOTENCY_KEY_MISMATCH");
    }
    key = body_key.get<std::string>();
  }
  if (key.size() > 200) return refuse(400, "The idempotency key is too long", "INVALID_REQUEST");
  // Without a key the request gets a fresh one, so sending it again counts as a new message.
  if (key.empty()) key = newId("key_");
  chat.idempotency_key = key;
  return out;
}

ChatAcceptance refusal(int status, const std::string& message, const std::string& code) {
  ChatAcceptance out;
  out.refusal = errorResponse(status, message, code);
  return out;
}

}  // namespace

// One submission on its way: the request, the model that answers it and the
// rules the reply is held to.
struct ChatSubmission::Turn {
  const User& user;
  ChatRequest chat;
  ModelService::Choice choice;
  std::vector<EnforcedRule> rules;
};

ChatSubmission::ChatSubmission(Store& store, RunHost& runs, ModelService& models,
                               AnonymousThreads& anonymous, Pace pace, Clock clock)
    : store_(store),
      runs_(runs),
      models_(models),
      anonymous_(anonymous),
      pace_(pace),
      clock_(std::move(clock)) {}

ChatAcceptance ChatSubmission::submit(const User& user, const Request& request) {
  ReadRequest read = readChatRequest(request);
  if (read.refusal) {
    ChatAcceptance out;
    out.refusal = std::move(read.refusal);
    return out;
  }
  ModelService::Choice choice = models_.choose(user.id, read.chat.requested_model);
  // choose has to run before this line, which moves the request away. The rules are read once
  // here, so a later change does not reach this reply.
  Turn turn{user, std::move(read.chat), std::move(choice), store_.enforcedRules(user.id)};
  return turn.chat.anonymous ? submitAnonymous(turn) : submitStored(turn);
}

// Built-in models play a script; provider models answer live with the
// conversation's earlier turns and the user's standing rules.
Script ChatSubmission::compose(const Turn& turn, const std::string& thread, int64_t turn_number,
                               const std::vector<EarlierTurn>& earlier, bool stored) {
  const std::string& model = turn.choice.model_id;
  if (turn.choice.built_in) {
    std::vector<std::string> standing;
    for (const EnforcedRule& rule : turn.rules) standing.push_back(rule.rule);
    Script script = composeReply(
        ModelRequest{model, turn.chat.message, thread, turn_number, std::move(standing)}, pace_);
    // Metering for an anonymous conversation carries no thread id, here and in the provider branch
    // below, though the model input still receives the thread.
    script.metering = Metering{turn.user.id, stored ? thread : "", model, "lumenary", "", true};
    return script;
  }
  ModelService::TurnInput input;
  input.user_id = turn.user.id;
  input.thread_id = thread;
  input.turn_number = turn_number;
  input.system_prompt = buildSystemPrompt(turn.rules);
  input.messages = contextMessages(earlier, turn.chat.message, models_.settings().context_chars);
  Script script = models_.providerScript(turn.choice, input);
  if (!stored) script.metering.thread_id.clear();
  return script;
}

// Without a launcher the launch is taken off its item and the item stays in the script. Otherwise
// the action holds its own copies of launcher, launch, user and thread, because it can run after
// this call has returned.
void ChatSubmission::bindBuildLaunches(Script& script, const std::string& user_id,
                                       const std::optional<std::string>& thread_id) {
  for (ScriptItem& item : script.items) {
    if (!item.launch) continue;
    if (!build_launcher_) {
      item.launch.reset();
      continue;
    }
    item.on_play = [launcher = build_launcher_, launch = *item.launch, user_id, thread_id] {
      launcher(launch, user_id, thread_id);
    };
  }
}

ChatAcceptance ChatSubmission::submitAnonymous(const Turn& turn) {
  const std::string& user_id = turn.user.id;
  std::string thread = turn.chat.thread_id.value_or("");
  if (!thread.empty()) {
    if (!anonymous_.ownedBy(thread, user_id)) {
      return refusal(404, "Conversation not found", "THREAD_NOT_FOUND");
    }
    if (runs_.transientLive(thread)) {
      return refusal(409, "This conversation is still answering an earlier message", "THREAD_BUSY");
    }
  } else {
    thread = newId("thr_");
    anonymous_.add(thread, user_id);
  }
  const int64_t turn_number = anonymous_.nextTurn(thread);
  // The list of earlier turns is empty here, so a provider's messages are built from the current
  // one alone.
  Script script = compose(turn, thread, turn_number, {}, false);
  bindBuildLaunches(script, user_id, std::nullopt);
  ChatAcceptance out;
  out.idempotency_key = turn.chat.idempotency_key;
  out.durable = false;
  out.thread_id = thread;
  out.run_id = runs_.startTransient(thread, turn.choice.model_id, std::move(script));
  return out;
}

ChatAcceptance ChatSubmission::submitStored(const Turn& turn) {
  const ChatRequest& chat = turn.chat;
  const std::string& user_id = turn.user.id;
  ChatAcceptance out;
  out.idempotency_key = chat.idempotency_key;
  // Looked up before the thread checks: a resend during the first run would otherwise get
  // THREAD_BUSY, and one that opened a conversation would create a second. The thread is compared
  // only when the request names one, since the message that opens a conversation has no id to
  // give.
  if (auto existing = store_.runByKey(user_id, chat.idempotency_key)) {
    // The same submission again: answer with the run it already made.
    if (existing->message != chat.message ||
        (chat.thread_id && *chat.thread_id != existing->thread_id)) {
      return refusal(422, "This idempotency key was already used for a different message",
                     "IDEMPOTENCY_KEY_REUSED");
    }
    out.durable = true;
    out.run_id = existing->id;
    out.thread_id = existing->thread_id;
    return out;
  }

  const int64_t now = clock_();
  std::string thread;
  std::vector<EarlierTurn> earlier;
  if (chat.thread_id) {
    auto record = store_.threadById(*chat.thread_id);
    // An unknown thread and another user's thread get the same answer, so the reply does not
    // reveal that the latter exists.
    if (!record || record->user_id != user_id) {
      return refusal(404, "Conversation not found", "THREAD_NOT_FOUND");
    }
    if (store_.liveRunInThread(*chat.thread_id)) {
      return refusal(409, "This conversation is still answering an earlier message", "THREAD_BUSY");
    }
    thread = *chat.thread_id;
    // Read before createRun, so the new message is not among them; compose passes it to
    // contextMessages separately.
    earlier = earlierTurns(store_, thread);
  } else {
    thread = newId("thr_");
    store_.createThread(ThreadRecord{thread, user_id, titleFromMessage(chat.message), now, now});
  }

  RunRecord run;
  run.id = newId("run_");
  run.user_id = user_id;
  run.thread_id = thread;
  run.idempotency_key = chat.idempotency_key;
  run.state = "queued";
  run.requested_model = chat.requested_model;
  run.selected_model = turn.choice.model_id;
  run.message = chat.message;
  run.turn_order = store_.turnCount(thread);
  // Messages take every second sequence number: with two turns stored, turn_order is 2,
  // message_seq is 4 and compose is given turn number 3.
  run.message_seq = run.turn_order * 2;
  run.created_at = now;
  run.updated_at = now;
  Script script = compose(turn, thread, run.turn_order + 1, earlier, true);
  bindBuildLaunches(script, user_id, thread);

  EventRecord accepted{1, "run.accepted",
                       acceptedData(run.id, thread, run.message_seq, run.turn_order).dump(), now};
  // The run goes into the store before its script starts, so a resend can find it by key however
  // soon it arrives.
  store_.createRun(run, accepted);
  runs_.startDurable(run, std::move(script));
  out.durable = true;
  out.run_id = run.id;
  out.thread_id = thread;
  return out;
}

}  // namespace lumenary::server
