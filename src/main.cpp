// velmora-installer: installs or updates one target and ends with a status that
// tells the outcome (0 finished, 1 unknown target, 2 install failed).

#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "activation/units.hpp"
#include "checks/eligibility.hpp"
#include "checks/health.hpp"
#include "checks/run_check.hpp"
#include "core/cli.hpp"
#include "core/host.hpp"
#include "core/log.hpp"
#include "core/start_spread.hpp"
#include "core/targets.hpp"
#include "outcome/cron.hpp"
#include "outcome/leftovers.hpp"
#include "outcome/report.hpp"
#include "outcome/report_history.hpp"
#include "platform/cleanup.hpp"
#include "platform/private_dir.hpp"
#include "platform/run_lock.hpp"
#include "platform/secrets_guard.hpp"
#include "release/install_record.hpp"
#include "release/package.hpp"
#include "release/versions.hpp"

namespace {

using namespace velmora;

constexpr int EXIT_FINISHED = 0;
constexpr int EXIT_UNKNOWN_TARGET = 1;
constexpr int EXIT_INSTALL_FAILED = 2;
// A failure with no handler: the log could not be set up, or the failure report
// could not be written while a failure was being handled.
constexpr int EXIT_UNHANDLED = 3;

// The rest of a run once the target's lock is held: the version gate and the
// install. Returns the exit status; a failure travels out to the guard in run().
int install_when_due(const Target& target, const Host& host,
                     const std::optional<InstallRecord>& record) {
    const std::string& name = target.name;
    const std::string latest = get_latest_version_from_s3(host.bucket, target);
    const auto local = get_local_version(local_version_file(target));
    if (is_up_to_date(target, local, latest, record)) {
        remove_cron_job(name, host);
        log_info("[EXIT] Service already up to date. Current version: " + *local);
        return EXIT_FINISHED;
    }

    if (are_package_files_in_place(local, latest, record)) {
        log_info("[Version] Every file of version " + latest + " is in place, but the " +
                 unfinished_install_text(target, *record) +
                 "; activating it again without a download.");
    } else {
        download_and_unpack_tarball(host.bucket, target, latest, unit_copies(target, host));
    }
    deploy_unit_files(target, host);
    systemd_reload_and_enable(target, host);

    if (!check_health_with_backoff(target.health_url)) {
        write_install_error_log("Health check failed after update.", target.local_path,
                                service_name(target));
        log_error("[FAILURE] Health check after update failed. See error log.");
        return EXIT_INSTALL_FAILED;
    }
    clear_install_record(target);
    remove_cron_job(name, host);
    log_info("[SUCCESS] " + name + " install/update to version " + latest +
             " completed successfully.");
    return EXIT_FINISHED;
}

// The gates and actions of one run, in their fixed order. The gates that only
// read come first, before the run lock: a device that is not eligible needs no
// right but the log's. Returns the exit status; a failure travels out to the
// guard in run().
int install_or_update(const Target& target, const Host& host, platform::Fd& lock) {
    const std::string& name = target.name;
    // A fleet's runs spread over the cron period before their first request.
    wait_start_spread();
    if (target.system_check && !system_type_check(host)) {
        log_info("[EXIT] Device type not eligible for install. Exiting.");
        return EXIT_FINISHED;
    }
    const bool healthy = target.health_url && is_velmora_running(target.health_url);

    // Cron may start a run while the previous one still downloads or waits
    // between health attempts: only one run per target goes on, and only it may
    // end the schedule.
    lock = platform::try_lock_run(target.local_path, run_lock_name(target));
    if (!lock) {
        log_info("[EXIT] Another install run for " + name + " is in progress. Exiting.");
        return EXIT_FINISHED;
    }
    // A killed run of this target leaves its scratch directory and temporary
    // files behind; no other run of it can be using them now.
    remove_leftovers_of_killed_runs(target, host);

    const std::optional<InstallRecord> record = read_install_record(target);
    if (healthy) {
        if (!record) {
            remove_cron_job(name, host);
            log_info("[EXIT] Velmora already running and healthy. Exiting.");
            return EXIT_FINISHED;
        }
        log_info("[Health Check] The service answers, but the " +
                 unfinished_install_text(target, *record) + "; going on with the install.");
    }
    return install_when_due(target, host, record);
}

// The single failure guard: a failure from any stage is logged, reported and
// turns into status 2. A failure of the report itself is not caught here.
int run(const Target& target, const Host& host) {
    platform::Fd lock;  // held until the failure report, if any, is written
    try {
        const int status = install_or_update(target, host, lock);
        // A run that holds the lock and finished ends the failure streak its
        // reports counted.
        if (status == EXIT_FINISHED && lock) {
            end_failure_streak(target.local_path);
        }
        return status;
    } catch (const std::exception& failure) {
        log_failure(std::string("[EXCEPTION] Install failed with exception: ") + failure.what(),
                    failure);
        write_install_error_log(failure.what(), target.local_path, service_name(target));
        return EXIT_INSTALL_FAILED;
    }
}

int install_run(int argc, char** argv) {
    // Asking for the usage text or the version changes nothing.
    const RunMode mode = choose_mode(argc, argv);
    if (mode == RunMode::help || mode == RunMode::version) {
        std::cout << (mode == RunMode::help ? usage_text() : version_text()) << std::flush;
        return EXIT_FINISHED;
    }
    // Before anything else: no thread runs yet and no TLS library has started.
    // Then cron and systemd stop jobs with SIGTERM: scratch directories and
    // temporary files must not outlive the run then.
    try {
        platform::protect_secrets_of_this_process();
        platform::install_stop_signal_cleanup([](const std::string& signal_name) {
            log_error("[EXIT] Stopped by " + signal_name + "; temporary files removed.");
        });
    } catch (const std::exception& failure) {
        std::cerr << describe_failure(failure) << std::endl;
        return EXIT_UNHANDLED;
    }
    const TargetChoice choice = parse_target(argc, argv);
    if (choice.target == nullptr) {
        std::cout << "Unknown target: " << choice.unknown << std::endl;
        return EXIT_UNKNOWN_TARGET;
    }
    const Target& target = *choice.target;
    const Host& host = default_host();
    if (mode == RunMode::check) {
        return check_run_readiness(target, host, std::cout) ? EXIT_FINISHED : EXIT_INSTALL_FAILED;
    }
    try {
        // Before the first file opens there: an account that can write to them could
        // plant links for root to follow. Refused with no log and no report.
        platform::require_private_directories({target.log_dir, target.local_path});
    } catch (const std::exception& failure) {
        std::cerr << describe_failure(failure) << std::endl;
        return EXIT_INSTALL_FAILED;
    }
    try {
        setup_install_log(target);
    } catch (const std::exception& failure) {
        const std::string text = "Cannot set up the install log: " + describe_failure(failure);
        std::cerr << text << std::endl;
        journal_unlogged_failure(target, text, EXIT_UNHANDLED);
        return EXIT_UNHANDLED;
    }
    try {
        const int status = run(target, host);
        log_exit_status(status);
        return status;
    } catch (const std::exception& failure) {
        platform::output_unless_stopping([&] {
            std::cerr << "Cannot write the failure report: " << describe_failure(failure)
                      << std::endl;
        });
        return EXIT_UNHANDLED;
    }
}

}  // namespace

// Every way out goes through end_process, so that a stop signal meets either a
// run that makes no more outputs or one that has made its last.
int main(int argc, char** argv) {
    velmora::platform::end_process(install_run(argc, argv));
}
