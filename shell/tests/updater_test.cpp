// The updater service against a local update server: what it offers, which
// packages it installs, and that an install stopped at any step leaves one
// complete version behind `current`.
#include "updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "child_process.h"
#include "file_util.h"
#include "loopback_server.h"
#include "minisign.h"
#include "temp_home.h"
#include "test_loop.h"
#include "updater_bridge.h"

namespace lumenary {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::TempHome;

// Runs update checks, downloads and installs on real files in a temporary home, against a loopback
// HTTP server, with packages built by tar and signed with keys made for the test. The installed
// programs are small shell scripts that carry their version as text, so reading the one behind
// `current` tells which version is installed. The fixture lays out an installed 0.3.9; a test
// publishes a package first and then hands the updater, the bridge or the install function
// something that refers to it.
void write_executable(const fs::path& path, const std::string& version) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\necho " << version << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Writes each name in kUpdateExecutables, so the folder counts as complete. publish() takes its
// own list of names instead and can leave one out.
void make_version_dir(const fs::path& dir, const std::string& version) {
  for (const char* name : kUpdateExecutables) write_executable(dir / name, version);
}

// Reads the script instead of running it: getline takes the shebang line, then `echo` and the
// version are split at white space. A missing file gives an empty string, which matches no
// expected version.
std::string version_behind_current(const fs::path& root) {
  std::ifstream in(root / "current" / "lumenary-desktop");
  std::string shebang, echo, version;
  std::getline(in, shebang);
  in >> echo >> version;
  return version;
}

// Serves a fixed set of paths; anything else is a 404.
class UpdateServer {
 public:
  UpdateServer()
      : server_([this](int fd) {
          std::string request = testing::read_http_request(fd);
          // The path starts at index 4, after `GET `, and ends before the next space. In `GET
          // /latest.json HTTP/1.1` that space is at 16, so 16 - 4 = 12 characters are taken:
          // `/latest.json`.
          std::string path = request.substr(4, request.find(' ', 4) - 4);
          std::string body;
          bool found = false;
          {
            // The lock covers only the lookup and the copy of the body, so sending the answer does
            // not hold up put().
            std::lock_guard lock(mutex_);
            if (auto it = files_.find(path); it != files_.end()) {
              body = it->second;
              found = true;
            }
          }
          std::string head = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
          // The length is that of the body alone, 0 for a 404. The download test expects the same
          // number as the content length of its Started event.
          testing::send_text(fd, head + "Content-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body);
        }) {}

  // A second put on the same path replaces the body, which lets a test swap in a damaged package
  // or another manifest between requests.
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  // Declared last so that it is built after the mutex and the map its handler uses, and destroyed
  // before them.
  LoopbackServer server_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(minisign::initialize());
    keys_ = minisign::generate_key_pair();
    root_ = home_.path() / "lib" / "lumenary";
    make_version_dir(root_ / "0.3.9", "0.3.9");
    // The link target is relative, just the folder name. The download test reads the link back and
    // expects the bare `0.4.0` in the same form.
    fs::create_directory_symlink("0.3.9", root_ / "current");
    config_.origin = server_.origin();
    // The setting holds the whole public key file in base64, not the bare key bytes.
    config_.public_key_setting = minisign::base64(minisign::public_key_file(keys_.public_key));
    config_.current_version = "0.3.9";
    config_.allow_loopback_http = true;
    config_.cache_directory = home_.path() / "cache" / "updates";
    config_.install_root = root_;
  }

  // A signed package of `version` holding `names`; returns its signature text.
  std::string publish(const std::string& version,
                      std::vector<std::string> names = {"lumenary-desktop", "lumenary-watch",
                                                        "lumenary"}) {
    const fs::path staging = home_.path() / "staging" / version;
    for (const auto& name : names) write_executable(staging / name, version);
    const fs::path package = home_.path() / "staging" / (version + ".tar.gz");
    ChildSpec tar;
    tar.search_path = true;
    // With -C the names are stored relative to the staging folder, so the programs sit at the top
    // of the archive with no version folder above them.
    tar.argv = {"tar", "-czf", package.string(), "-C", staging.string()};
    tar.argv.insert(tar.argv.end(), names.begin(), names.end());
    EXPECT_TRUE(run_child(tar, true).succeeded());
    auto signature = minisign::sign_file(package, keys_.secret_key, "lumenary " + version);
    EXPECT_TRUE(std::holds_alternative<std::string>(signature));
    // Kept in memory so that tests can compare byte counts and serve an altered copy while the
    // file on disk stays whole.
    package_bytes_ = std::get<std::string>(read_file_bytes(package));
    server_.put("/lumenary-" + version + ".tar.gz", package_bytes_);
    return std::get<std::string>(signature);
  }

  void publish_manifest(const std::string& version, const std::string& signature) {
    std::string escaped;
    // The signature text has several lines, and JSON allows no raw line break inside a string.
    // Each break becomes a backslash and an n, and quotes and backslashes get a backslash in
    // front.
    for (char c : signature) {
      if (c == '\n') {
        escaped += "\\n";
      } else if (c == '"' || c == '\\') {
        escaped += '\\';
        escaped += c;
      } else {
        escaped += c;
      }
    }
    server_.put("/latest.json", R"({"version":")" + version +
                                    R"(","notes":"Faster start","pub_date":"2026-12-01T00:00:00Z",)"
                                    R"("platforms":{"linux-x86_64":{"url":")" +
                                    server_.url("/lumenary-" + version + ".tar.gz") +
                                    R"(","signature":")" + escaped + R"("}}})");
  }

  // Builds an offer without going through a manifest. The address uses the name under which
  // publish() serves the package, so that version has to be published first.
  UpdateOffer offer(const std::string& version, const std::string& signature) {
    return UpdateOffer{version, "", "", server_.url("/lumenary-" + version + ".tar.gz"), signature};
  }

  TempHome home_;
  UpdateServer server_;
  HttpClient http_;
  minisign::KeyPair keys_;
  fs::path root_;
  UpdaterConfig config_;
  // Bytes of the package that publish() built last; another call overwrites them.
  std::string package_bytes_;
};

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersion) {
  struct Case {
    const char* published;
    bool offered;
  };
  for (const Case& c : {Case{"0.4.0", true}, Case{"0.3.9", false}, Case{"0.3.8", false},
                        Case{"0.4.0-rc.1", true}, Case{"0.3.9-rc.1", false}}) {
    // Each round replaces the manifest of the round before. The signature is a mere placeholder,
    // since check() makes an offer without verifying it.
    publish_manifest(c.published, "sig");
    Updater updater(http_, config_);
    auto result = updater.check();
    // Being up to date is a success that holds an empty optional, distinct from an UpdateFailure,
    // so the variant and the optional inside it are tested separately.
    ASSERT_TRUE(std::holds_alternative<std::optional<UpdateOffer>>(result)) << c.published;
    const auto& offer = std::get<std::optional<UpdateOffer>>(result);
    EXPECT_EQ(offer.has_value(), c.offered) << c.published;
    if (offer) {
      EXPECT_EQ(offer->version, c.published);
      EXPECT_EQ(offer->notes, "Faster start");
      EXPECT_EQ(offer->date, "2026-12-01T00:00:00Z");
    }
  }
}

TEST_F(UpdaterTest, CheckFailuresSayWhy) {
  {
    Updater updater(http_, config_);  // nothing published
    auto result = updater.check();
    ASSERT_TRUE(std::holds_alternative<UpdateFailure>(result));
    EXPECT_NE(std::get<UpdateFailure>(result).message.find("answered 404"), std::string::npos);
  }
  {
    UpdaterConfig release = config_;  // release builds: https only
    release.allow_loopback_http = false;
    Updater updater(http_, release);
    auto result = updater.check();
    ASSERT_TRUE(std::holds_alternative<UpdateFailure>(result));
    EXPECT_EQ(std::get<UpdateFailure>(result).message,
              "the update server must be reached over https");
  }
  {
    // The server answers 200 here, so the failure has to come from the body and not from the
    // status.
    server_.put("/latest.json", "{not json");
    Updater updater(http_, config_);
    EXPECT_TRUE(std::holds_alternative<UpdateFailure>(updater.check()));
  }
}

TEST_F(UpdaterTest, DownloadReportsEventsAndInstallsBesideTheRunningVersion) {
  std::string signature = publish("0.4.0");
  std::vector<UpdateEvent> events;
  Updater updater(http_, config_);
  auto failure = updater.download_and_install(offer("0.4.0", signature),
                                              [&](const UpdateEvent& e) { events.push_back(e); });
  ASSERT_FALSE(failure) << failure->message;
  // Started, at least one Progress and Finished. The checks on the first and last event need a
  // list that is not empty.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, UpdateEvent::Kind::kStarted);
  EXPECT_EQ(events.front().content_length, package_bytes_.size());
  EXPECT_EQ(events.back().kind, UpdateEvent::Kind::kFinished);
  uint64_t received = 0;
  // Walks the events between the first and the last; with five events, i runs from 1 to 3. Adding
  // 1 to i avoids subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, UpdateEvent::Kind::kProgress);
    received += events[i].chunk_length;
  }
  // Each chunk length counts only the bytes of that event, not a running total, so the sum has to
  // equal the package size.
  EXPECT_EQ(received, package_bytes_.size());

  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.4.0");
  EXPECT_EQ(version_behind_current(root_), "0.4.0");
  EXPECT_TRUE(version_directory_complete(root_ / "0.3.9"));  // the previous one is kept
  EXPECT_TRUE(fs::is_empty(config_.cache_directory));        // the download is removed
}

TEST_F(UpdaterTest, OnlyAGoodSignatureInstalls) {
  std::string good = publish("0.4.0");
  std::vector<std::string> lines;
  {
    std::istringstream in(good);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // The cases below change the signature line and the trusted comment by index, and the truncated
  // case keeps only the first two lines.
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += part + "\n";
    return text;
  };
  // Overwrites the first two bytes of the decoded signature line, which name the algorithm, and
  // encodes it again. The rest of that line and the other three stay as they were.
  auto with_algorithm = [&](const char* algorithm) {
    auto raw = std::get<std::string>(minisign::from_base64(lines[1]));
    raw.replace(0, 2, algorithm);
    auto changed = lines;
    changed[1] = minisign::base64(raw);
    return join(changed);
  };
  auto flipped_comment = lines;
  // Flips one bit in the last character of the trusted comment. The signature over the package
  // still fits, so only the one that covers the comment can reveal the change.
  flipped_comment[2].back() ^= 1;
  const minisign::KeyPair other = minisign::generate_key_pair();

  struct Case {
    const char* name;
    std::string signature;
    std::string public_key;
    bool flip_package = false;
  };
  const std::string our_key = config_.public_key_setting;
  const std::vector<Case> cases = {
      {"good", good, our_key},
      {"wrong key", good, minisign::base64(minisign::public_key_file(other.public_key))},
      {"flipped byte in the package", good, our_key, true},
      {"flipped byte in the trusted comment", join(flipped_comment), our_key},
      {"legacy non-prehashed signature", with_algorithm("Ed"), our_key},
      {"truncated signature file", join({lines[0], lines[1]}), our_key},
      {"wrong algorithm bytes", with_algorithm("XY"), our_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new 0.3.9 install, because the good case runs first and leaves
    // `current` on 0.4.0.
    fs::remove_all(root_);
    make_version_dir(root_ / "0.3.9", "0.3.9");
    fs::create_directory_symlink("0.3.9", root_ / "current");
    // The byte is flipped in a copy, so the cases after it serve the intact package again.
    std::string bytes = package_bytes_;
    if (c.flip_package) bytes[bytes.size() / 2] ^= 1;
    server_.put("/lumenary-0.4.0.tar.gz", bytes);
    UpdaterConfig config = config_;
    config.public_key_setting = c.public_key;
    Updater updater(http_, config);
    auto failure = updater.download_and_install(offer("0.4.0", c.signature), [](auto&) {});
    const bool good_case = std::string(c.name) == "good";
    EXPECT_EQ(!failure, good_case) << (failure ? failure->message : "installed");
    EXPECT_EQ(version_behind_current(root_), good_case ? "0.4.0" : "0.3.9");
    // If a bad case did install, the check above has already reported it, and there is no failure
    // message to read.
    if (!good_case && failure) {
      EXPECT_NE(failure->message.find("failed signature verification"), std::string::npos)
          << failure->message;
      EXPECT_NE(failure->message.find("it was deleted"), std::string::npos);
      EXPECT_FALSE(fs::exists(root_ / "0.4.0"));
    }
    EXPECT_TRUE(fs::is_empty(config_.cache_directory));  // a failing package is deleted
  }
}

TEST_F(UpdaterTest, IncompletePackageIsRefusedAndLeavesNothing) {
  // Leaves out lumenary-watch but signs the package properly, so the refusal has to come from the
  // completeness check.
  std::string signature = publish("0.4.0", {"lumenary-desktop", "lumenary"});
  Updater updater(http_, config_);
  auto failure = updater.download_and_install(offer("0.4.0", signature), [](auto&) {});
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->message.find("incomplete"), std::string::npos) << failure->message;
  EXPECT_EQ(version_behind_current(root_), "0.3.9");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order. Comparing the full list also shows any hidden working
  // folder or half-made 0.4.0 left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.3.9", "current"}));
}

TEST_F(UpdaterTest, InstallStoppedAtAnyStepLeavesOneCompleteVersion) {
  // The returned signature is dropped because install_package works on a package file and takes no
  // signature.
  publish("0.4.0");
  const fs::path package = home_.path() / "staging" / "0.4.0.tar.gz";
  // The loop and the comparison with kSwitched both need the InstallStep values to be consecutive
  // and in the order the steps happen. A step added out of order would break the expectations
  // below.
  for (int step = static_cast<int>(InstallStep::kUnpacked);
       step <= static_cast<int>(InstallStep::kPruned); ++step) {
    SCOPED_TRACE(step);
    fs::remove_all(root_);
    make_version_dir(root_ / "0.3.9", "0.3.9");
    fs::create_directory_symlink("0.3.9", root_ / "current");
    // The callback returns false to stop the install. With step at 2, a value of 1 lets it go on
    // and 2 stops it. The result is not looked at, since what counts is the state on disk.
    install_package(package, root_, "0.4.0", nullptr,
                    [step](InstallStep at) { return static_cast<int>(at) < step; });
    // What the next start finds: `current` leads to a complete version.
    EXPECT_TRUE(version_directory_complete(root_ / "current"));
    const std::string running = version_behind_current(root_);
    // A stop at kSwitched already shows 0.4.0, so the callback is asked after the link has moved,
    // not before.
    EXPECT_EQ(running, step >= static_cast<int>(InstallStep::kSwitched) ? "0.4.0" : "0.3.9");
    // A later install finishes the job and clears the leftovers.
    if (running == "0.3.9") {
      // Without a callback this run goes to the end. It has to cope with whatever the stopped one
      // left in the root, and an empty result means success.
      EXPECT_FALSE(install_package(package, root_, "0.4.0"));
      EXPECT_EQ(version_behind_current(root_), "0.4.0");
    }
    for (const auto& entry : fs::directory_iterator(root_)) {
      // Working names start with a dot. After a stop at kSwitched or later no second install runs,
      // so the first one must have left none by then.
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
  }
}

// The page's view: the check's answer, then the download's events on the
// offer's channel, in order, before the install's reply.
TEST_F(UpdaterTest, BridgeDeliversOfferEventsAndReplyOnTheMainThread) {
  std::string signature = publish("0.4.0");
  publish_manifest("0.4.0", signature);
  testing::TestLoop loop;
  std::vector<std::string> events;
  // Declared before the bridge, which is given its address, so that it outlives the bridge.
  StopSignal stop;
  UpdaterBridge bridge(loop.dispatcher(), http_, config_, &stop,
                       [&](const std::string& event, const nlohmann::json& payload) {
                         // `events` has no lock and relies on the bridge calling back on the
                         // thread that pumps the loop.
                         EXPECT_TRUE(loop.dispatcher().on_main_thread());
                         events.push_back(event + " " + payload.value("event", ""));
                       });
  std::optional<nlohmann::json> checked;
  bridge.check([&](const std::string& reply) { checked = nlohmann::json::parse(reply); });
  // The callback fills `checked` while the loop runs posted work on this thread. Pumping ends once
  // it is set, or returns false after the default 20 seconds.
  ASSERT_TRUE(loop.pump_until([&] { return checked.has_value(); }));
  // The page sees the manifest's notes as `body` and its pub_date as `date`. The address and
  // signature are not passed on, and comparing the whole object makes an extra field fail.
  EXPECT_EQ((*checked)["value"], (nlohmann::json{{"version", "0.4.0"},
                                                 {"currentVersion", "0.3.9"},
                                                 {"date", "2026-12-01T00:00:00Z"},
                                                 {"body", "Faster start"}}));

  std::optional<nlohmann::json> refused;
  // The page names a version, not an address, and it has to match the offer found by check(). With
  // 0.4.0 on offer, a request for 0.5.0 is answered with an error.
  bridge.download_and_install(
      "0.5.0", "a", [&](const std::string& reply) { refused = nlohmann::json::parse(reply); });
  ASSERT_TRUE(loop.pump_until([&] { return refused.has_value(); }));
  EXPECT_EQ((*refused)["error"],
            "No update to version 0.5.0 is on offer; check for updates again.");

  std::optional<nlohmann::json> installed;
  bridge.download_and_install(
      "0.4.0", "b", [&](const std::string& reply) { installed = nlohmann::json::parse(reply); });
  ASSERT_TRUE(loop.pump_until([&] { return installed.has_value(); }));
  EXPECT_EQ((*installed)["ok"], true) << installed->dump();
  ASSERT_GE(events.size(), 3u);
  // The first event being on channel `b` also shows that the refused request on channel `a` sent
  // none.
  EXPECT_EQ(events.front(), "updater:download:b Started");
  EXPECT_EQ(events.back(), "updater:download:b Finished");
  EXPECT_EQ(version_behind_current(root_), "0.4.0");
}

// Sorting makes the listing comparable with a literal list. Dots sort before digits and digits
// before letters, so expected lists have to be written in that order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The previous version survives the install and goes only once the new one
// has started; an older copy started by its own path removes nothing.
TEST(UpdaterLayout, PreviousVersionIsRemovedAtTheNewVersionsSuccessfulStart) {
  struct Case {
    const char* name;
    std::string running;  // the running executable's version folder
    std::vector<std::string> left;
  };
  const std::vector<std::string> everything = {
      ".current-77", ".incoming-abc",       "0.3.8", "0.3.9", "0.4.0", "0.5.0", "current",
      "extras",      "install-manifest.txt"};
  // Only when the running folder is the one `current` leads to does anything go: the other version
  // folders, even the higher 0.5.0, and the dot names. `extras` and the manifest file stay, as
  // they are neither.
  const std::vector<Case> cases = {
      {"the version behind current",
       "0.4.0",
       {"0.4.0", "current", "extras", "install-manifest.txt"}},
      {"the previous version, started by its path", "0.3.9", everything},
      {"a version folder that is not installed", "0.5.0", everything},
      {"no running folder", "", everything},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path root = home.path() / "lumenary";
    for (const char* version : {"0.3.8", "0.3.9", "0.4.0"})
      make_version_dir(root / version, version);
    // Left by an install that moved its folder but never switched to it.
    make_version_dir(root / "0.5.0", "0.5.0");
    fs::create_directories(root / ".incoming-abc");
    fs::create_directory_symlink("0.3.9", root / ".current-77");
    fs::create_directories(root / "extras");
    std::ofstream(root / "install-manifest.txt") << "file x\n";
    fs::create_directory_symlink("0.4.0", root / "current");

    prune_after_successful_start(root, c.running);
    EXPECT_EQ(names_in(root), c.left);
    // Whatever was removed, `current` still has to lead to a folder with all its programs.
    EXPECT_TRUE(version_directory_complete(root / "current"));
  }
}

TEST(UpdaterLayout, InstallRootOnlyInsideThePerUserLayout) {
  TempHome home;
  make_version_dir(home.path() / "lumenary" / "0.3.9", "0.3.9");
  fs::create_directory_symlink("0.3.9", home.path() / "lumenary" / "current");
  // The root is the folder above the version folder, and a path through `current` gives the same
  // answer as one through 0.3.9.
  EXPECT_EQ(install_root_of(home.path() / "lumenary" / "0.3.9" / "lumenary-desktop"),
            home.path() / "lumenary");
  EXPECT_EQ(install_root_of(home.path() / "lumenary" / "current" / "lumenary-desktop"),
            home.path() / "lumenary");
  // This path is just as deep but has no `current` beside its folder, so depth alone does not
  // count and the result is an empty path.
  EXPECT_EQ(install_root_of(home.path() / "build" / "bin" / "lumenary-desktop"), fs::path());
}

}  // namespace
}  // namespace lumenary
