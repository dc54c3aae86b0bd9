// velmora-installer: installs or updates one target and ends with a status that
// tells the outcome (0 finished, 1 unknown target, 2 install failed).

#include <exception>
#include <iostream>
#include <string>

#include "activation/units.hpp"
#include "checks/eligibility.hpp"
#include "checks/health.hpp"
#include "checks/run_check.hpp"
#include "core/cli.hpp"
#include "core/log.hpp"
#include "core/targets.hpp"
#include "outcome/cron.hpp"
#include "outcome/report.hpp"
#include "platform/cleanup.hpp"
#include "platform/fs.hpp"
#include "platform/run_lock.hpp"
#include "platform/secrets_guard.hpp"
#include "release/install_record.hpp"
#include "release/package.hpp"
#include "release/versions.hpp"

namespace {

using namespace velmora;

constexpr int EXIT_FINISHED = 0;
constexpr int EXIT_INSTALL_FAILED = 2;
// A failure with no handler: the log could not be set up, or the failure report
// could not be written while a failure was being handled.
constexpr int EXIT_UNHANDLED = 3;

// The gates and actions of one run, in their fixed order. Returns the exit status;
// a failure travels out to the guard in run().
int install_or_update(const Target& target) {
    const std::string& name = target.name;
    if (target.system_check && !system_type_check()) {
        log_info("[EXIT] Device type not eligible for install. Exiting.");
        return EXIT_FINISHED;
    }
    if (target.health_url && is_velmora_running(target.health_url)) {
        remove_cron_job(name);
        log_info("[EXIT] Velmora already running and healthy. Exiting.");
        return EXIT_FINISHED;
    }

    const std::string latest = get_latest_version_from_s3(S3_BUCKET, target);
    const auto local = get_local_version(local_version_file(target));
    if (is_up_to_date(name, local, latest)) {
        remove_cron_job(name);
        log_info("[EXIT] Service already up to date. Current version: " + *local);
        return EXIT_FINISHED;
    }

    // The version file arrives with the package's files: until this run reaches
    // its end, the record keeps the version gate from trusting it.
    record_install_started(name, latest);
    download_and_unpack_tarball(S3_BUCKET, target, latest);
    deploy_unit_files(target);
    systemd_reload_and_enable(target);

    if (!check_health_with_backoff(target.health_url)) {
        write_install_error_log("Health check failed after update.", target.local_path,
                                service_name(target));
        log_error("[FAILURE] Health check after update failed. See error log.");
        return EXIT_INSTALL_FAILED;
    }
    clear_install_record(name);
    remove_cron_job(name);
    log_info("[SUCCESS] " + name + " install/update to version " + latest +
             " completed successfully.");
    return EXIT_FINISHED;
}

// The single failure guard: a failure from any stage is logged, reported and
// turns into status 2. A failure of the report itself is not caught here.
int run(const Target& target) {
    const std::string& name = target.name;
    platform::Fd lock;  // held until the failure report, if any, is written
    try {
        // Cron may start a run while the previous one still downloads or waits
        // between health attempts: only one run per target goes on.
        lock = platform::try_lock_run(platform::RUN_LOCK_DIR, name);
        if (!lock) {
            log_info("[EXIT] Another install run for " + name + " is in progress. Exiting.");
            return EXIT_FINISHED;
        }
        // A killed run of this target leaves its scratch directory and temporary
        // files behind; no other run of it can be using them now.
        for (const std::string& path : platform::remove_leftover_temporaries(name)) {
            log_info("[Cleanup] Removed leftover temporary path " + path);
        }
        return install_or_update(target);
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
    try {
        platform::protect_secrets_of_this_process();
    } catch (const std::exception& failure) {
        std::cerr << describe_failure(failure) << std::endl;
        return EXIT_UNHANDLED;
    }
    // Cron and systemd stop jobs with SIGTERM: scratch directories and temporary
    // files must not outlive the run then.
    platform::install_stop_signal_cleanup([](const std::string& signal_name) {
        log_error("[EXIT] Stopped by " + signal_name + "; temporary files removed.");
    });
    const Target& target = parse_target(argc, argv);
    if (mode == RunMode::check) {
        return check_run_readiness(target, std::cout) ? EXIT_FINISHED : EXIT_INSTALL_FAILED;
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
        const int status = run(target);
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
