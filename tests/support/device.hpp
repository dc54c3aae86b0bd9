#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::testing_support {

// Whole runs of the built installer on a throwaway "device" (device_scenario.sh):
// private mount and network namespaces with tmpfs over the fixed paths, an S3
// peer, a health endpoint on the private loopback, fake systemctl/journalctl
// first on PATH. Runs need root. Every run is checked for changes outside what
// it owns (tests/support/writeset.py); a change fails the test with a diff.

struct PackageFile {
    std::string content;
    mode_t mode = 0644;
};
// Files of a package in the order the archive stores them.
using PackageFiles = std::vector<std::pair<std::string, PackageFile>>;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

using Lines = std::vector<std::string>;

class Device {
  public:
    // A file at an absolute path under /opt, /etc/cron.d or /etc/systemd/system.
    void put_file(const std::string& path, const std::string& content);
    // The device configuration with DBServer `db_server`; the default makes the
    // device an eligible site server.
    void put_device_config(const std::string& db_server = "127.0.0.1");
    void put_object(const std::string& key, const std::string& content);
    // A flat tar.gz package of `files` stored under `key`.
    void put_package(const std::string& key, const std::map<std::string, PackageFile>& files);
    void put_package(const std::string& key, const PackageFiles& files);
    // Puts s3_fault_front.py with this plan (a JSON list) between installer and peer.
    void set_s3_plan(const std::string& plan_json);

    // One run with `args`; `env` is passed to the scenario (HEALTH_MODE, OPT_SIZE,
    // DEVICE_AWS_*, FAKE_*).
    RunResult run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});
    // Sources `steps` (shell, with the scenario's helpers) in place of the single run.
    void run_steps(const std::string& steps, const std::map<std::string, std::string>& env = {});
    // The outcome of the run named `name` in the steps.
    RunResult result(const std::string& name) const;

    // Where a path of the device was copied after the run (snapshot "after", or another).
    std::string after(const std::string& path, const std::string& snapshot = "after") const;
    bool exists_after(const std::string& path) const;
    Lines log(const std::string& dir) const { return log_lines(after(dir)); }
    // A file in the work directory, "" when missing.
    std::string work_file(const std::string& name) const;
    // Contents of the failure reports left in an install directory.
    std::vector<std::string> reports(const std::string& dir) const;
    // One JSON object per request the fault front received.
    Lines s3_front_requests() const;

  private:
    // Fails the test for every run that changed what it does not own (writeset.py).
    void expect_write_sets_clean() const;
    void run_scenario(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env);
    TempDir work_;
};

// A fixture with a fresh Device; skipped without root.
class DeviceTest : public testing::Test {
  protected:
    void SetUp() override;
    Device device;
};

bool contains(const Lines& lines, const std::string& line);
bool any_starts_with(const Lines& lines, const std::string& prefix);
size_t count_starting_with(const Lines& lines, const std::string& prefix);

}  // namespace velmora::testing_support
