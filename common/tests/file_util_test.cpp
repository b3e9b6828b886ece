// Shared file helpers: atomic replacement with exact modes, and the clean-up
// of temporaries a killed writer left behind.
#include "file_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace lumenary {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory. The destructor removes it even when a failed ASSERT returns
// from the test early.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (fs::temp_directory_path() / "lumenary-common-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer and not a
    // literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void touch(const std::string& name) const { std::ofstream(path_ / name) << "secret"; }

 private:
  fs::path path_;
};

// A process id that is certainly not running: a child that has been reaped.
pid_t finished_pid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output copied from the parent, which exit() would
  // run or print a second time.
  if (pid == 0) ::_exit(0);
  // Until it is reaped, an exited child still occupies its pid and would look alive.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(TemporaryWriter, RecognisesOnlyTheAtomicWritersNames) {
  struct Case {
    const char* name;
    std::optional<pid_t> writer;
  };
  // An accepted name is a dot, the target's name, ".tmp-", the writer's pid and a counter.
  // "..env.tmp-42-7" is thus a temporary for ".env" by process 42, not 7. A missing counter, a pid
  // with letters, an empty pid and pid 0 are refused, as is a name with no target.
  const Case cases[] = {
      {".session.json.tmp-123-0", 123},
      {"..env.tmp-42-7", 42},
      {".session.json.tmp-123", std::nullopt},
      {"session.json.tmp-123-0", std::nullopt},
      {".session.json.tmp-12a-0", std::nullopt},
      {".session.json.tmp--0", std::nullopt},
      {".session.json.tmp-0-1", std::nullopt},
      {".session.json", std::nullopt},
      {".tmp-1-2", std::nullopt},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(temporary_writer(entry.name), entry.writer) << entry.name;
  }
}

TEST(RemoveStaleTemporaries, RemovesOnlyFilesOfWritersThatAreGone) {
  TempDirectory directory;
  const std::string dead = std::to_string(finished_pid());
  const std::string alive = std::to_string(::getpid());
  directory.touch(".session.json.tmp-" + dead + "-0");
  directory.touch("..env.tmp-" + dead + "-3");
  directory.touch(".session.json.tmp-" + alive + "-1");
  directory.touch("session.json");
  directory.touch(".env");
  // The name matches a dead writer's, but it is a directory, so the count below stays 2 and the
  // directory survives.
  fs::create_directory(directory.path() / (".dir.tmp-" + dead + "-0"));

  EXPECT_EQ(remove_stale_temporaries(directory.path()), 2);
  EXPECT_FALSE(fs::exists(directory.path() / (".session.json.tmp-" + dead + "-0")));
  EXPECT_FALSE(fs::exists(directory.path() / ("..env.tmp-" + dead + "-3")));
  EXPECT_TRUE(fs::exists(directory.path() / (".session.json.tmp-" + alive + "-1")));
  EXPECT_TRUE(fs::exists(directory.path() / "session.json"));
  EXPECT_TRUE(fs::exists(directory.path() / ".env"));
  EXPECT_TRUE(fs::exists(directory.path() / (".dir.tmp-" + dead + "-0")));
  // A directory that does not exist counts as nothing to remove.
  EXPECT_EQ(remove_stale_temporaries(directory.path() / "missing"), 0);
}

TEST(ReplaceFileAtomically, WritesContentWithTheExactMode) {
  TempDirectory directory;
  // Under this mask a plain creation with 0644 would end up as 0600, so finding 0644 below proves
  // the mode was set regardless of the mask.
  const mode_t old_mask = ::umask(077);
  const auto path = directory.path() / "unit.service";
  EXPECT_EQ(replace_file_atomically(path, "first", 0644), std::nullopt);
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(std::get<std::string>(read_file_bytes(path)), "first");
  // The second write must bring its own mode along and not keep the 0644 of the file it replaces.
  EXPECT_EQ(replace_file_atomically(path, "second", 0600), std::nullopt);
  EXPECT_EQ(std::get<std::string>(read_file_bytes(path)), "second");
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // An empty optional means success. The missing parent directory is reported as an error, not
  // created.
  EXPECT_TRUE(replace_file_atomically(directory.path() / "missing" / "x", "y", 0600).has_value());
}

}  // namespace
}  // namespace lumenary
