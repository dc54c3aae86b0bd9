#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::testing_support {

// A fresh directory for one test, removed with its contents afterwards.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_text_file(const std::string& path, const std::string& content);
std::string read_text_file(const std::string& path);
// The lines of a text file without their line ends; none when it is missing.
std::vector<std::string> read_lines(const std::string& path);

// The permission bits (07777) of the entry at `path`, a link's own when it is
// one; fails the test when there is no such entry.
mode_t mode_of(const std::string& path);

// Sets the environment variable `name` to `value`; gives it back its former
// value, or unsets it, when it goes out of scope.
class EnvVarGuard {
  public:
    EnvVarGuard(std::string name, const std::string& value);
    EnvVarGuard(const EnvVarGuard&) = delete;
    EnvVarGuard& operator=(const EnvVarGuard&) = delete;
    ~EnvVarGuard();

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Sets up the install log in `dir` (a fresh install.log) for the stage under test.
void start_log_in(const std::string& dir);
// The log lines written since start_log_in, with the timestamps cut off
// ("INFO [S3] ..."), one per element; the banner is skipped.
std::vector<std::string> log_lines(const std::string& dir);

}  // namespace velmora::testing_support
