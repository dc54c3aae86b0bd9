/*
 * Prepares the files of a simulated device, runs the installer on it through a shell scenario and
 * reads back what happened. All state lives under work_: the put_ methods and set_s3_plan write
 * inputs there and must come before the run, run_scenario starts the script in new namespaces, and
 * the accessors read the outputs and snapshots. run performs a single installer run, while
 * run_steps lets a test script several and fetch each by name with result. Both end by checking
 * the recorded write sets.
 */
#include "support/device.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace velmora::testing_support {
namespace fs = std::filesystem;

void Device::put_file(const std::string& path, const std::string& content) {
    // The path is appended as text, so it needs its leading slash: /opt/a lands in root/opt/a
    // under work_.
    const std::string at = work_.path() + "/root" + path;
    fs::create_directories(fs::path(at).parent_path());
    write_text_file(at, content);
}

void Device::put_device_config(const std::string& db_server) {
    put_file("/opt/quarn2/etc/custom/quarnConfig.xml",
             "<config><section name=\"general\"><entry name=\"DBServer\"><value>" + db_server +
                 "</value></entry></section></config>\n");
}

void Device::put_object(const std::string& key, const std::string& content) {
    const std::string at = work_ / "bucket/" + key;
    fs::create_directories(fs::path(at).parent_path());
    write_text_file(at, content);
}

void Device::put_package(const std::string& key, const std::map<std::string, PackageFile>& files) {
    // A map iterates by name, so this overload stores members in sorted order; pass PackageFiles
    // to choose the order.
    put_package(key, PackageFiles(files.begin(), files.end()));
}

void Device::put_package(const std::string& key, const PackageFiles& files) {
    const std::string dir = work_ / "package";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> argv = {"tar", "-czf", work_ / "package.tar.gz", "-C", dir};
    for (const auto& [name, file] : files) {
        write_text_file(dir + "/" + name, file.content);
        fs::permissions(dir + "/" + name, fs::perms(file.mode));
        argv.push_back(name);
    }
    // ASSERT_EQ returns from this function alone: on failure no object is stored, but the calling
    // test goes on.
    ASSERT_EQ(platform::run_captured(argv).status, 0);
    put_object(key, read_text_file(work_ / "package.tar.gz"));
}

void Device::set_s3_plan(const std::string& plan_json) {
    write_text_file(work_ / "s3-plan.json", plan_json);
}

void Device::run_scenario(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
    // The child inherits this process's environment, so env is set here and unset after the run.
    // Names the test process itself relies on do not belong in env.
    for (const auto& [name, value] : env) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::string> argv = {
        "unshare",
        "--mount",
        "--net",
        "--propagation",
        "private",
        "/bin/sh",
        std::string(VELMORA_SOURCE_DIR) + "/tests/support/device_scenario.sh",
        work_.path(),
        VELMORA_SOURCE_DIR,
        VELMORA_INSTALLER_PATH};
    // The script sees the work directory, source tree and installer as $1 to $3 and args from $4
    // on; run_steps passes none.
    argv.insert(argv.end(), args.begin(), args.end());
    platform::CaptureOptions options;
    options.environment = platform::ChildEnvironment::inherited;  // the run's AWS settings
    const platform::CapturedRun harness = platform::run_captured(argv, options);
    for (const auto& [name, value] : env) {
        ::unsetenv(name.c_str());
    }
    // This is the scenario script's own exit status; the installer's is read from a file by run().
    EXPECT_EQ(harness.status, 0) << harness.out << harness.err;
    expect_write_sets_clean();
}

void Device::expect_write_sets_clean() const {
    if (!fs::is_directory(work_ / "writeset")) {
        return;
    }
    for (const auto& entry : fs::directory_iterator(work_ / "writeset")) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = ".before.json";
        // The length test keeps the subtraction from wrapping and skips a file with no run name.
        // For first.before.json the run is first and its diff first.diff.
        if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
            continue;
        }
        const std::string run = name.substr(0, name.size() - suffix.size());
        const std::string diff = work_ / "writeset/" + run + ".diff";
        // A missing diff fails as well as a non-empty one: only an empty file means checked and
        // unchanged.
        if (!fs::exists(diff)) {
            ADD_FAILURE() << "run " << run << " was never checked for what it changed";
        } else if (const std::string text = read_text_file(diff); !text.empty()) {
            ADD_FAILURE() << "run " << run << " changed what it does not own:\n" << text;
        }
    }
}

RunResult Device::run(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
    run_scenario(args, env);
    RunResult result;
    // Without a status file the result keeps -1, which no exit code equals.
    if (fs::exists(work_ / "status")) {
        result.status = std::stoi(read_text_file(work_ / "status"));
    }
    result.out = work_file("stdout");
    result.err = work_file("stderr");
    return result;
}

void Device::run_steps(const std::string& steps, const std::map<std::string, std::string>& env) {
    write_text_file(work_ / "steps.sh", steps);
    run_scenario({}, env);
}

RunResult Device::result(const std::string& name) const {
    RunResult result;
    const std::string status = work_file(name + ".status");
    if (!status.empty()) {
        result.status = std::stoi(status);
    }
    result.out = work_file(name + ".stdout");
    result.err = work_file(name + ".stderr");
    return result;
}

std::string Device::after(const std::string& path, const std::string& snapshot) const {
    // Snapshots hold three trees under short names: /etc/cron.d/job becomes after/cron.d/job. Any
    // other path gives an empty string, which exists_after reports as absent.
    for (const auto& [prefix, copy] :
         {std::pair{"/etc/systemd/system", "systemd"}, std::pair{"/etc/cron.d", "cron.d"},
          std::pair{"/opt", "opt"}}) {
        if (path.rfind(prefix, 0) == 0) {
            return work_ / snapshot + "/" + copy + path.substr(std::string(prefix).size());
        }
    }
    return "";
}

bool Device::exists_after(const std::string& path) const {
    // symlink_status does not follow links, so a dangling link still counts as present.
    return fs::exists(fs::symlink_status(after(path)));
}

std::string Device::work_file(const std::string& name) const {
    return fs::exists(work_ / name) ? read_text_file(work_ / name) : "";
}

std::vector<std::string> Device::reports(const std::string& dir) const {
    std::vector<std::string> texts;
    // Throws if the directory was not in the snapshot; the order of the texts is unspecified.
    for (const auto& entry : fs::directory_iterator(after(dir))) {
        if (entry.path().filename().string().rfind("install_error-", 0) == 0) {
            texts.push_back(read_text_file(entry.path()));
        }
    }
    return texts;
}

Lines Device::s3_front_requests() const {
    return read_lines(work_ / "s3-front.log");
}

bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool any_starts_with(const Lines& lines, const std::string& prefix) {
    return count_starting_with(lines, prefix) > 0;
}

size_t count_starting_with(const Lines& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

void DeviceTest::SetUp() {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "whole runs need root for private mount and network namespaces";
    }
}

}  // namespace velmora::testing_support
