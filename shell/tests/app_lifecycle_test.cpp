// The application's lifecycle without a window system: a fake one records
// what the lifecycle asks of it, plays the main loop on the test's thread and
// runs its timers on a clock the test advances. Covers the close protocol
// (the page settles in time, late, or never), launches during a close, the
// relaunch hand-off, the page's exit code and the order of the shutdown.
#include "lifecycle/app_lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "temp_home.h"

namespace lumenary {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FakeWindows : public WindowSystem {
 public:
  // Runs on the main thread inside the loop, after the first launch.
  std::function<void(FakeWindows&)> scenario;
  // Called when the window system is released (the services are gone by then).
  std::function<void()> on_release;

  AppLifecycle* app = nullptr;
  std::vector<std::string> log;      // what the lifecycle asked for, in order
  std::vector<std::string> scripts;  // evaluated in the page
  std::vector<std::string> replies;  // bridge replies the page received
  bool quit_requested = false;
  int scripts_after_loop = 0;
  milliseconds now{0};

  int run(AppLifecycle& lifecycle) override {
    app = &lifecycle;
    loop_running_ = true;
    lifecycle.activate();
    if (scenario) scenario(*this);
    pump_until([this] { return quit_requested; });
    loop_running_ = false;
    return 0;
  }
  void quit() override {
    log.push_back("quit");
    quit_requested = true;
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_all();
  }
  void release() override {
    log.push_back("release");
    if (on_release) on_release();
  }
  bool has_main_window() const override { return !main_window_url_.empty(); }
  void open_main_window(const std::string& start_url) override {
    log.push_back("open " + start_url);
    main_window_url_ = start_url;
  }
  void focus_main_window() override { log.push_back("focus"); }
  void hide_all_windows() override { log.push_back("hide"); }
  void toggle_maximize() override { log.push_back("toggle-maximize"); }
  void evaluate_script(const std::string& script, const std::string&) override {
    scripts.push_back(script);
    if (!loop_running_) ++scripts_after_loop;
  }
  void start_timer(milliseconds delay, std::function<void()> fire) override {
    timers_.push_back({now + delay, std::move(fire)});
  }

  // The clock moves on; timers that came due fire in order.
  void advance(milliseconds step) {
    now += step;
    for (;;) {
      auto due = std::min_element(timers_.begin(), timers_.end(),
                                  [](const auto& a, const auto& b) { return a.at < b.at; });
      if (due == timers_.end() || due->at > now) return;
      auto fire = std::move(due->fire);
      timers_.erase(due);
      fire();
    }
  }
  size_t pending_timers() const { return timers_.size(); }

  // The page posts a bridge message; its reply lands in `replies`.
  void page_sends(const std::string& message) {
    app->router().handle(message, [this](const std::string& reply) { replies.push_back(reply); });
  }

  // Runs posted main-loop work until `done` holds (or a generous limit passes).
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, milliseconds(50), [this] { return woken_; });
        woken_ = false;
      }
      app->main_loop().run_pending();
    }
    return true;
  }

  bool page_heard(const std::string& event) const {
    return std::any_of(scripts.begin(), scripts.end(), [&](const std::string& script) {
      return script.find("\"" + event + "\"") != std::string::npos;
    });
  }

 private:
  struct Timer {
    milliseconds at;
    std::function<void()> fire;
  };
  std::vector<Timer> timers_;
  std::string main_window_url_;
  bool loop_running_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
};

struct StartedInstance {
  fs::path program;
  std::vector<std::string> arguments;
};

class AppLifecycleTest : public ::testing::Test {
 protected:
  AppLifecycleTest() {
    config_.test_mode = true;
    config_.start_url = "lumenary://localhost/index.html";
    config_.app_origin = "lumenary://localhost";
    config_.local_api_port = 1;  // nothing in these tests reaches the network
    config_.executable_dir = home_.path() / "bin";
    config_.relaunch_target = home_.path() / "current/lumenary-desktop";
    config_.arguments = {"--flag"};
    updater_.cache_directory = home_.path() / "cache";
    hooks_.test_note = [this](const std::string& note) { notes_.push_back(note); };
    hooks_.start_instance =
        [this](const fs::path& program,
               const std::vector<std::string>& arguments) -> std::optional<std::string> {
      started_.push_back({program, arguments});
      return start_failure_;
    };
  }

  int run() {
    AppLifecycle app(windows_, config_, updater_, hooks_);
    return app.run();
  }

  bool noted(const std::string& note) const {
    return std::find(notes_.begin(), notes_.end(), note) != notes_.end();
  }

  testing::TempHome home_;
  StartupConfig config_;
  UpdaterConfig updater_;
  LifecycleHooks hooks_;
  FakeWindows windows_;
  std::vector<std::string> notes_;
  std::vector<StartedInstance> started_;
  std::optional<std::string> start_failure_;
};

constexpr const char* kCloseSettled = R"({"method":"window.closeSettled","params":{}})";

TEST_F(AppLifecycleTest, TheCloseEndsWhenThePageSettlesOrTheGracePeriodIsOver) {
  struct Case {
    const char* name;
    std::optional<milliseconds> page_settles_after;  // nothing: the page never answers
    milliseconds ends_after;
    const char* reason;
  };
  const Case cases[] = {
      {"settles at once", milliseconds(0), milliseconds(0), "close settled by the page"},
      {"settles just in time", milliseconds(1499), milliseconds(1499), "close settled by the page"},
      {"settles too late", milliseconds(1700), milliseconds(1500), "close grace period over"},
      {"never answers", std::nullopt, milliseconds(1500), "close grace period over"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    FakeWindows windows;
    std::vector<std::string> notes;
    hooks_.test_note = [&](const std::string& note) { notes.push_back(note); };
    std::optional<milliseconds> ended_at;
    windows.scenario = [&](FakeWindows& fake) {
      fake.app->request_close();
      EXPECT_TRUE(fake.page_heard("window:close-requested"));
      for (milliseconds t{0}; t <= milliseconds(2000); t += milliseconds(1)) {
        if (t > milliseconds(0)) fake.advance(milliseconds(1));
        if (entry.page_settles_after == t) fake.page_sends(kCloseSettled);
        if (fake.quit_requested && !ended_at) ended_at = t;
      }
    };
    AppLifecycle app(windows, config_, updater_, hooks_);
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(ended_at, entry.ends_after);
    // The windows went at once, before the page's answer; the loop is told to end once.
    EXPECT_EQ(std::count(windows.log.begin(), windows.log.end(), "quit"), 1);
    EXPECT_LT(std::find(windows.log.begin(), windows.log.end(), "hide"),
              std::find(windows.log.begin(), windows.log.end(), "quit"));
    const std::vector<std::string> expected_notes = {"closing", entry.reason, "loop ended",
                                                     "shut down"};
    EXPECT_EQ(notes, expected_notes);
  }
}

TEST_F(AppLifecycleTest, ARepeatedCloseRequestStartsNoSecondGracePeriod) {
  windows_.scenario = [](FakeWindows& fake) {
    fake.app->request_close();
    fake.app->request_close();
    EXPECT_EQ(fake.pending_timers(), 1u);
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "hide"), 1);
    fake.advance(kCloseGrace);
  };
  run();
  EXPECT_EQ(std::count(notes_.begin(), notes_.end(), "closing"), 1);
}

TEST_F(AppLifecycleTest, ASettledMessageWithoutACloseRequestEndsNothing) {
  windows_.scenario = [](FakeWindows& fake) {
    fake.page_sends(kCloseSettled);
    EXPECT_FALSE(fake.quit_requested);
    fake.app->request_close();
    fake.advance(kCloseGrace);
  };
  run();
  EXPECT_TRUE(noted("close grace period over"));
}

TEST_F(AppLifecycleTest, LaunchesOpenTheWindowThenFocusItThenHandOverDuringTheClose) {
  windows_.scenario = [](FakeWindows& fake) {
    fake.app->activate();  // a second launch while the window is up
    fake.app->request_close();
    fake.app->activate();  // while closing: a new process takes it over
    fake.app->activate();  // only once
    fake.advance(kCloseGrace);
  };
  run();
  const std::vector<std::string> expected = {"open lumenary://localhost/index.html", "focus",
                                             "hide", "quit", "release"};
  EXPECT_EQ(windows_.log, expected);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].program, config_.relaunch_target);
  EXPECT_TRUE(started_[0].arguments.empty());
}

TEST_F(AppLifecycleTest, ALaunchDuringTheCloseIsTriedAgainWhenTheHandOverFailed) {
  start_failure_ = "no such file";
  windows_.scenario = [this](FakeWindows& fake) {
    fake.app->request_close();
    fake.app->activate();
    start_failure_.reset();
    fake.app->activate();
    fake.app->activate();
    fake.advance(kCloseGrace);
  };
  run();
  EXPECT_EQ(started_.size(), 2u);
}

TEST_F(AppLifecycleTest, RelaunchStartsTheInstalledProgramThenCloses) {
  windows_.scenario = [](FakeWindows& fake) {
    fake.page_sends(R"({"method":"process.relaunch","params":{}})");
    // The reply goes out first; the close follows on the loop.
    ASSERT_EQ(fake.replies.size(), 1u);
    EXPECT_FALSE(fake.app->closing());
    EXPECT_TRUE(fake.pump_until([&] { return fake.app->closing(); }));
    EXPECT_TRUE(fake.page_heard("window:close-requested"));
    fake.page_sends(kCloseSettled);
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(windows_.replies.front(), R"({"ok":true,"value":null})");
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].program, config_.relaunch_target);
  EXPECT_EQ(started_[0].arguments, std::vector<std::string>{"--flag"});
  EXPECT_TRUE(noted("close settled by the page"));
}

TEST_F(AppLifecycleTest, AFailedRelaunchIsReportedAndKeepsTheAppOpen) {
  struct Case {
    const char* name;
    fs::path target;
    std::optional<std::string> start_failure;
    const char* failure;  // what the page is told
  };
  const Case cases[] = {
      {"not startable", config_.relaunch_target, "/x: Permission denied (os error 13)",
       "Could not relaunch Lumenary: /x: Permission denied (os error 13)"},
      {"unknown executable", fs::path(), std::nullopt,
       "Could not relaunch Lumenary: the installed executable is unknown"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    FakeWindows windows;
    config_.relaunch_target = entry.target;
    start_failure_ = entry.start_failure;
    bool closing_after_reply = true;
    windows.scenario = [&](FakeWindows& fake) {
      fake.page_sends(R"({"method":"process.relaunch","params":{}})");
      fake.app->main_loop().run_pending();  // anything the relaunch posted runs now
      closing_after_reply = fake.app->closing();
      fake.app->request_close();
      fake.advance(kCloseGrace);
    };
    AppLifecycle app(windows, config_, updater_, hooks_);
    app.run();
    ASSERT_EQ(windows.replies.size(), 1u);
    EXPECT_EQ(windows.replies[0], bridge_failure_reply(entry.failure));
    EXPECT_FALSE(closing_after_reply);
  }
}

TEST_F(AppLifecycleTest, ThePagesExitCodeBecomesTheProcessStatus) {
  windows_.scenario = [](FakeWindows& fake) {
    fake.page_sends(R"({"method":"process.exit","params":{"code":"7"}})");
  };
  EXPECT_EQ(run(), 7);
  EXPECT_EQ(windows_.replies, std::vector<std::string>{R"({"ok":true,"value":null})"});
}

TEST_F(AppLifecycleTest, TestNotesAndTheTestScriptOnlyInTestMode) {
  for (const bool test_mode : {true, false}) {
    SCOPED_TRACE(test_mode);
    FakeWindows windows;
    std::vector<std::string> notes;
    hooks_.test_note = [&](const std::string& note) { notes.push_back(note); };
    config_.test_mode = test_mode;
    config_.test_script = "window.testStep()";
    windows.scenario = [](FakeWindows& fake) {
      fake.app->main_page_loaded("lumenary://localhost/index.html", false);
      fake.app->request_close();
      fake.advance(kCloseGrace);
    };
    AppLifecycle app(windows, config_, updater_, hooks_);
    app.run();
    const bool ran_script =
        std::count(windows.scripts.begin(), windows.scripts.end(), "window.testStep()") == 1;
    EXPECT_EQ(ran_script, test_mode);
    if (test_mode) {
      const std::vector<std::string> expected = {"load-finished lumenary://localhost/index.html",
                                                 "closing", "close grace period over", "loop ended",
                                                 "shut down"};
      EXPECT_EQ(notes, expected);
    } else {
      EXPECT_TRUE(notes.empty());
    }
  }
}

// A sidecar that runs until it is stopped and records that it was.
void write_blocking_sidecar(const fs::path& directory, const fs::path& record) {
  fs::create_directories(directory);
  const fs::path program = directory / "lumenary-watch";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\n"
           << "trap 'echo stopped > " << record.string() << "; exit 0' TERM\n"
           << "echo running > " << record.string() << "\n"
           << "while :; do sleep 0.05; done\n";
  }
  ::chmod(program.c_str(), 0755);
}

TEST_F(AppLifecycleTest, ShutdownStopsRunningWorkDropsItsReplyAndReleasesTheWindowsLast) {
  const fs::path record = home_.path() / "sidecar-record";
  write_blocking_sidecar(config_.executable_dir, record);
  std::string record_at_release;
  MainLoopDispatcher* main_loop = nullptr;
  windows_.on_release = [&] {
    std::ifstream in(record);
    std::getline(in, record_at_release);
  };
  windows_.scenario = [&](FakeWindows& fake) {
    main_loop = &fake.app->main_loop();
    fake.page_sends(R"({"method":"invoke","params":{"name":"watch_daemon_status"}})");
    // The sidecar is running on the command worker; the page closes meanwhile.
    for (int attempt = 0; attempt < 400 && !fs::exists(record); ++attempt) {
      std::this_thread::sleep_for(milliseconds(25));
    }
    fake.app->request_close();
    fake.page_sends(kCloseSettled);
  };
  run();
  // The command was stopped and joined before the windows went, and its
  // failure reply never reached the page (only closeSettled was answered).
  EXPECT_EQ(record_at_release, "stopped");
  EXPECT_EQ(windows_.replies, std::vector<std::string>{R"({"ok":true,"value":null})"});
  EXPECT_EQ(windows_.scripts_after_loop, 0);
  EXPECT_EQ(windows_.log.back(), "release");
  // Work posted after the end is dropped, never run on the posting thread.
  ASSERT_NE(main_loop, nullptr);
  bool ran = false;
  EXPECT_FALSE(main_loop->post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace lumenary
