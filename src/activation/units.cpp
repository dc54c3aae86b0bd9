#include "activation/units.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "core/log.hpp"
#include "platform/atomic_copy.hpp"
#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace velmora {
namespace {

constexpr mode_t UNIT_FILE_MODE = 0644;

// A unit path that is a symbolic link is the operator's: a link to /dev/null
// masks the unit, and any other link puts the unit somewhere of the operator's
// choosing. The link is neither replaced nor written through, and nothing is
// enabled: the run fails with a text that says what to do.
void refuse_linked_unit(const std::string& dst) {
    struct stat link {};
    if (::lstat(dst.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return;
    }
    std::string link_text(static_cast<size_t>(link.st_size) + 256, '\0');
    const ssize_t n = ::readlink(dst.c_str(), link_text.data(), link_text.size());
    link_text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    const std::string unit = platform::file_name(dst);
    struct stat points_to {};
    const bool masked = link_text == "/dev/null" ||
                        (::stat(dst.c_str(), &points_to) == 0 && S_ISCHR(points_to.st_mode) &&
                         points_to.st_rdev == makedev(1, 3));
    if (masked) {
        throw Failure(FailureKind::Systemd, "Unit " + unit + " is masked (" + dst +
                                                " links to /dev/null); run 'systemctl unmask " +
                                                unit + "' to let it be installed");
    }
    throw Failure(FailureKind::Systemd, "Unit file " + dst + " is a symbolic link to " + link_text +
                                            "; remove the link to let the installer deploy " +
                                            unit);
}

// True when `dst` is a regular file with mode 0644 and the content of `src`: the
// install laid it in with the package's files.
bool is_deployed(const std::string& src, const std::string& dst) {
    struct stat in {};
    struct stat out {};
    if (::stat(src.c_str(), &in) != 0 || ::lstat(dst.c_str(), &out) != 0 || !S_ISREG(out.st_mode) ||
        (out.st_mode & 07777) != UNIT_FILE_MODE || in.st_size != out.st_size) {
        return false;
    }
    return platform::read_file(src) == platform::read_file(dst);
}

// Copies the unit file `name` of the install directory into `unit_dir`. The copy
// goes through a temporary file that has its final mode before it is renamed over
// the unit path; one the install already laid in stays as it is. `kind` ("Service",
// "Timer") begins the log line.
void deploy_unit_file(const std::string& local_path, const std::string& name,
                      const std::string& unit_dir, const std::string& kind) {
    const std::string dst = platform::join_path(unit_dir, name);
    refuse_linked_unit(dst);
    const std::string src = platform::join_path(local_path, name);
    if (!is_deployed(src, dst)) {
        platform::copy_file_replacing(src, dst, UNIT_FILE_MODE);
    }
    log_info("[Systemd] " + kind + " file " + dst + " deployed.");
}

// Generous limits for systemctl: a reload that systemd itself would give up on
// (its own limit is 3 minutes), a start job that hangs past systemd's default
// start timeout of 90 s and a few restarts. Past them the command and all it
// started are killed and the run fails, so cron can start it again later.
constexpr std::chrono::seconds RELOAD_LIMIT{300};
constexpr std::chrono::seconds ENABLE_LIMIT{300};

void run_checked(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    platform::RunOptions options;
    options.timeout = limit;
    const platform::PassthroughRun run = platform::run_passthrough(argv, options);
    std::string command;
    for (const auto& arg : argv) {
        command += (command.empty() ? "" : " ") + arg;
    }
    if (run.timed_out) {
        throw Failure(FailureKind::Process, "Command '" + command + "' did not finish within " +
                                                std::to_string(limit.count()) +
                                                " s and was stopped");
    }
    if (run.status != 0) {
        throw Failure(FailureKind::Process,
                      "Command '" + command + "' exited with status " + std::to_string(run.status));
    }
}

}  // namespace

void sync_enable_links(const std::string& unit_dir) {
    platform::DirectoryReader reader(unit_dir);
    while (const std::optional<std::string> name = reader.next()) {
        const std::string path = platform::join_path(unit_dir, *name);
        if ((name->ends_with(".wants") || name->ends_with(".requires")) &&
            platform::is_directory(path)) {
            platform::sync_directory(path);
        }
    }
    platform::sync_directory(unit_dir);
}

void deploy_unit_files(const Target& target, const Host& host) {
    deploy_unit_file(target.local_path, target.service_file, host.unit_dir, "Service");
    if (target.timer_file) {
        deploy_unit_file(target.local_path, *target.timer_file, host.unit_dir, "Timer");
    }
}

std::vector<platform::OutsideCopy> unit_copies(const Target& target, const Host& host) {
    std::vector<platform::OutsideCopy> copies = {
        {target.service_file, platform::join_path(host.unit_dir, target.service_file),
         UNIT_FILE_MODE}};
    if (target.timer_file) {
        copies.push_back({*target.timer_file,
                          platform::join_path(host.unit_dir, *target.timer_file), UNIT_FILE_MODE});
    }
    for (const platform::OutsideCopy& copy : copies) {
        refuse_linked_unit(copy.destination);
    }
    return copies;
}

std::string unit_to_enable(const Target& target) {
    return target.timer_file.value_or(service_name(target));
}

void systemd_reload_and_enable(const Target& target, const Host& host) {
    run_checked({"systemctl", "daemon-reload"}, RELOAD_LIMIT);
    const std::string unit = unit_to_enable(target);
    run_checked({"systemctl", "enable", "--now", unit}, ENABLE_LIMIT);
    sync_enable_links(host.unit_dir);
    log_info(target.timer_file ? "[Systemd] Enabled and started timer '" + unit + "'."
                               : "[Systemd] Enabled and started '" + unit + "' service.");
}

}  // namespace velmora
