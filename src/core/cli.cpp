/*
 * Turns the command line into a run mode and a target, and supplies the help and version texts.
 * choose_mode and parse_target each read argv afresh through arguments, so neither needs the other
 * to have run first. The results are only returned; printing and ending the process are left to
 * the caller.
 */
#include "core/cli.hpp"

#include <algorithm>
#include <string_view>

#include "platform/text.hpp"

namespace velmora {
namespace {

constexpr std::string_view TARGET_PREFIX = "--target=";

// Paths, target names and exit statuses are written out by hand here, so a change to the target
// table, the host's places or the statuses has to be repeated in this text.
constexpr const char* USAGE = R"(Usage: velmora-installer [--target=NAME]
       velmora-installer --check [--target=NAME]
       velmora-installer --help | -h | --version

Installs or updates one target from the release bucket, starts it under systemd,
checks its health and removes its cron entry once it is in place. Cron starts it
again and again until then.

Options:
  --target=NAME  the target, in one argument with "=": velmora (the default) or
                 velmora-updater; trimmed and lower-cased. Only the first
                 --target= counts; other arguments are ignored. The split form
                 "--target velmora-updater" is NOT understood: it installs velmora.
  --check        changes nothing: prints where the credentials, region, endpoint
                 and proxy come from, the clock against the bucket's, the latest
                 and the local version, the eligibility and the health, and what a
                 run would do now; exit status 0 when a run could proceed, 2 when
                 not, with the reason.
  -h, --help     prints this text and changes nothing.
  --version      prints the version and changes nothing.

Files:
  /opt/quarn2/etc/custom/quarnConfig.xml   read: eligibility (DBServer 127.0.0.1)
  /opt/quarn-velmora/, /opt/velmora-updater/
                                  the package's files, install.log, failure reports
  /etc/systemd/system/velmora.service, velmora-updater.service, velmora-updater.timer
  /etc/cron.d/install-velmora-cron, /etc/cron.d/install-velmora-updater-cron
                                  deleted once the target is in place; an entry
                                  under any other name is never removed
  /root/.aws/credentials, /root/.aws/config
                                  credentials, region, endpoint when cron runs it

Log: /opt/quarn-velmora/install.log or /opt/velmora-updater/install.log (appended
by every run); every line also goes to the journal: journalctl -t velmora-installer

Exit statuses: 0 finished (nothing to do, not eligible, installed, another run in
progress), 1 unknown target ("Unknown target: NAME" on standard output), 2 install
failed (see install.log and the failure report), 3 the log or a failure report
could not be written (reason on standard error), 128+N stopped by signal N.

See velmora-installer(8) and /usr/share/doc/velmora-installer/.
)";

// Compares whole arguments with case: "--check=1" and "--Help" do not match.
bool has_argument(const std::vector<std::string>& args, std::string_view wanted) {
    return std::find(args.begin(), args.end(), wanted) != args.end();
}

// argc can be 0, with no program name to skip; min then keeps the start from passing the end and
// the list is empty.
std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

}  // namespace

TargetChoice choose_target(const TargetTable& table, const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        // An argument shorter than the prefix, such as "--tar", compares as unequal and is
        // skipped; it causes no out-of-range access.
        if (arg.compare(0, TARGET_PREFIX.size(), TARGET_PREFIX) != 0) {
            continue;
        }
        const std::string value =
            platform::to_lower(platform::trim(std::string_view(arg).substr(TARGET_PREFIX.size())));
        // The result points into the table, so the table must outlive it.
        if (const Target* target = find_target(table, value)) {
            return {target, {}};
        }
        // An unknown first value ends the search even if a later "--target=" would be valid. For
        // "--target=" alone the unknown text is empty, so callers must test the pointer and not
        // the text.
        return {nullptr, value};
    }
    // Needs a table with at least one row.
    return {&table.front(), {}};
}

// Help is tested before the version and the version before the check, so "--check --version -h"
// gives help. Target names are not looked at here, so help works beside an unknown target.
RunMode choose_mode(int argc, char** argv) {
    const std::vector<std::string> args = arguments(argc, argv);
    if (has_argument(args, "--help") || has_argument(args, "-h")) {
        return RunMode::help;
    }
    if (has_argument(args, "--version")) {
        return RunMode::version;
    }
    return has_argument(args, "--check") ? RunMode::check : RunMode::install;
}

std::string usage_text() {
    return USAGE;
}

std::string version_text() {
    return std::string("velmora-installer ") + VELMORA_VERSION + "\n";
}

TargetChoice parse_target(int argc, char** argv) {
    return choose_target(TARGETS, arguments(argc, argv));
}

}  // namespace velmora
