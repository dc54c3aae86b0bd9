#include "activation/units.hpp"

#include <chrono>
#include <vector>

#include "core/log.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace velmora {
namespace {

constexpr mode_t UNIT_FILE_MODE = 0644;

std::string last_component(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The copy goes through a temporary file renamed over `dst`, so a unit masked
// by a link to /dev/null is replaced by the file instead of written through.
void deploy_unit(const std::string& src, const std::string& dst) {
    platform::copy_file_replacing(src, dst);
    platform::set_mode(dst, UNIT_FILE_MODE);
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
        throw Failure("Process", "Command '" + command + "' did not finish within " +
                                     std::to_string(limit.count()) + " s and was stopped");
    }
    if (run.status != 0) {
        throw Failure("Process",
                      "Command '" + command + "' exited with status " + std::to_string(run.status));
    }
}

}  // namespace

void deploy_service_file(const std::string& local_path, const std::string& service_path) {
    deploy_unit(join_path(local_path, last_component(service_path)), service_path);
    log_info("[Systemd] Service file " + service_path + " deployed.");
}

void deploy_timer_file(const std::string& local_path, const std::string& timer_file) {
    deploy_timer_file_into(local_path, timer_file, SYSTEM_UNIT_DIR);
}

void deploy_timer_file_into(const std::string& local_path, const std::string& timer_file,
                            const std::string& unit_dir) {
    const std::string dst = join_path(unit_dir, timer_file);
    deploy_unit(join_path(local_path, timer_file), dst);
    log_info("[Systemd] Timer file " + dst + " deployed.");
}

void systemd_reload_and_enable(const std::string& target, const Target& params) {
    run_checked({"systemctl", "daemon-reload"}, RELOAD_LIMIT);
    if (target == "velmora") {
        run_checked({"systemctl", "enable", "--now", "velmora"}, ENABLE_LIMIT);
        log_info("[Systemd] Enabled and started 'velmora' service.");
    } else if (target == "velmora-updater") {
        const std::string timer = params.timer_file.value_or("velmora-updater.timer");
        run_checked({"systemctl", "enable", "--now", timer}, ENABLE_LIMIT);
        log_info("[Systemd] Enabled and started timer '" + timer + "'.");
    }
}

}  // namespace velmora
