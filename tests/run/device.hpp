/*
 * Runs the built installer against prepared files and collects what it left behind, all within one
 * temporary directory. Before a run, files go under root/ and bucket objects under bucket/; the
 * scenario script then executes the installer in namespaces of its own and leaves its exit status,
 * output, call logs and copies of the device's directories in the same place. The order is
 * therefore fixed: prepare, `run`, then ask. The queries read only those copies and never the real
 * paths of the host.
 */
#pragma once

// A throwaway "device" for whole runs of the built installer: files laid out
// under its fixed paths, objects in its S3 peer, and what the run left behind.
// tests/run/run_scenario.sh builds it in private mount and network namespaces.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing_support {

// The mode is what the archive records for the file; tests give odd ones to see whether the
// installer keeps or replaces them.
struct PackageFile {
    std::string content;
    mode_t mode = 0644;
};

// A status of -1 means that the run left no exit status, which no real exit status can be mistaken
// for.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

class Device {
  public:
    // A file at an absolute path under /opt, /etc/cron.d or /etc/systemd/system.
    void put_file(const std::string& path, const std::string& content) {
        // The path starts with a slash and is simply appended, so /opt/a ends up as root/opt/a in
        // the work directory.
        const std::string at = work_.path() + "/root" + path;
        std::filesystem::create_directories(std::filesystem::path(at).parent_path());
        write_text_file(at, content);
    }
    void put_object(const std::string& key, const std::string& content) {
        // A key has no leading slash, and its own slashes become directories:
        // velmora/velmora.version is the file velmora.version in bucket/velmora.
        const std::string at = work_ / "bucket/" + key;
        std::filesystem::create_directories(std::filesystem::path(at).parent_path());
        write_text_file(at, content);
    }
    // A flat tar.gz package of `files` stored under `key`.
    void put_package(const std::string& key, const std::map<std::string, PackageFile>& files) {
        const std::string dir = work_ / "package";
        // Starts from an empty directory, so files of a package built earlier do not remain beside
        // the new ones.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // The names are added to the command one by one. Archiving "." instead would store them
        // with a "./" prefix and add an entry for the directory itself.
        std::vector<std::string> argv = {"tar", "-czf", work_ / "package.tar.gz", "-C", dir};
        for (const auto& [name, file] : files) {
            write_text_file(dir + "/" + name, file.content);
            // Set after writing, because tar takes the mode from the file on disk.
            std::filesystem::permissions(dir + "/" + name, std::filesystem::perms(file.mode));
            argv.push_back(name);
        }
        ASSERT_EQ(platform::run_captured(argv).status, 0);
        put_object(key, read_text_file(work_ / "package.tar.gz"));
    }

    // Executes the installer once with `args`. The variables in `env` are set in this process,
    // inherited by the child, and unset afterwards so that they do not reach the next run.
    RunResult run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
        for (const auto& [name, value] : env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        const std::string source = VELMORA_SOURCE_DIR;
        // Private propagation keeps the mounts made inside from spreading to the host. The
        // installer's own arguments come last, after the work directory, the source directory and
        // the path of the installer.
        std::vector<std::string> argv = {"unshare",
                                         "--mount",
                                         "--net",
                                         "--propagation",
                                         "private",
                                         "/bin/sh",
                                         source + "/tests/run/run_scenario.sh",
                                         work_.path(),
                                         source,
                                         VELMORA_INSTALLER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const platform::CapturedRun harness = platform::run_captured(argv);
        for (const auto& [name, value] : env) {
            ::unsetenv(name.c_str());
        }
        // This is the status of the script around the installer, which must be 0 even when the
        // installer itself fails. EXPECT is used because ASSERT needs a function that returns
        // nothing.
        EXPECT_EQ(harness.status, 0) << harness.out << harness.err;
        RunResult result;
        if (std::filesystem::exists(work_ / "status")) {
            result.status = std::stoi(read_text_file(work_ / "status"));
        }
        result.out = read_text_file(work_ / "stdout");
        result.err = read_text_file(work_ / "stderr");
        return result;
    }

    // Where a path of the device was copied after the run.
    std::string after(const std::string& path) const {
        for (const auto& [prefix, copy] :
             {std::pair{"/etc/systemd/system", "systemd"}, std::pair{"/etc/cron.d", "cron.d"},
              std::pair{"/opt", "opt"}}) {
            // Matches only at the start of the path. For example
            // /etc/systemd/system/velmora.service becomes after/systemd/velmora.service.
            if (path.rfind(prefix, 0) == 0) {
                return work_.path() + "/after/" + copy + path.substr(std::string(prefix).size());
            }
        }
        return "";
    }
    bool exists_after(const std::string& path) const {
        // Looks at the entry itself and not through a link, so a dangling link counts as present.
        // A path outside the three prefixes maps to an empty one and counts as absent.
        return std::filesystem::exists(std::filesystem::symlink_status(after(path)));
    }
    std::vector<std::string> log(const std::string& dir) const { return log_lines(after(dir)); }
    std::string work_file(const std::string& name) const {
        // A file that was never written reads as empty, which lets a test state "no calls were
        // made" as a comparison with "".
        return std::filesystem::exists(work_ / name) ? read_text_file(work_ / name) : "";
    }
    // Contents of the failure reports left in an install directory.
    std::vector<std::string> reports(const std::string& dir) const {
        std::vector<std::string> texts;
        // The order of the entries is unspecified, so callers check the number of reports before
        // they pick one.
        for (const auto& entry : std::filesystem::directory_iterator(after(dir))) {
            if (entry.path().filename().string().rfind("install_error-", 0) == 0) {
                texts.push_back(read_text_file(entry.path()));
            }
        }
        return texts;
    }

  private:
    TempDir work_;
};

}  // namespace velmora::testing_support
