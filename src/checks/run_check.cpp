/*
 * Prints a dry report on one target, a finding per line, and closes with a verdict that settles
 * the return value. check_run_readiness collects first: eligibility, health, the release side
 * through check_release, the local version and the install record. A problem found on the way does
 * not end the report; it is kept as the blocker in the shared Findings. The gates at the end then
 * pick the verdict in the order in which a run would meet them, so an early gate can make a
 * blocker irrelevant.
 */
#include "checks/run_check.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "checks/eligibility.hpp"
#include "checks/health.hpp"
#include "platform/clock.hpp"
#include "platform/curl_request.hpp"
#include "platform/s3/s3_client.hpp"
#include "platform/s3/s3_endpoint.hpp"
#include "platform/s3/s3_probe.hpp"
#include "platform/text.hpp"
#include "release/install_record.hpp"
#include "release/versions.hpp"

namespace velmora {
namespace {

// S3 refuses a signed request whose time is further than this from its own.
constexpr long MAX_CLOCK_SKEW_SEC = 15 * 60;

// When check_release returns, at least one of the two is set: every early return there leaves a
// blocker, and the normal end sets latest. The verdict relies on this when it dereferences latest
// after ruling out a blocker. Both can be set, when the version was read but the clock is too far
// off.
struct Findings {
    std::optional<std::string> blocker;  // why a run would fail
    std::optional<std::string> latest;
};

// The sign picks the words and labs drops it from the number: -90 gives "90 s behind" and 0 gives
// "0 s ahead of". The caller adds the side compared with.
std::string seconds_apart(long difference) {
    return std::to_string(std::labs(difference)) + " s " +
           (difference >= 0 ? "ahead of" : "behind");
}

// The clock against the Date of the peer's answer.
void check_clock(const platform::s3::S3ObjectProbe& probe, std::ostream& out, Findings& found) {
    const auto server = platform::parse_http_date(probe.date);
    // An answer without a readable Date sets no blocker, because it proves nothing about the
    // clock.
    if (!server) {
        out << "clock: no Date from the S3 endpoint to compare with\n";
        return;
    }
    const std::time_t local = platform::now_seconds();
    const long difference = static_cast<long>(local - *server);
    out << "clock: local " << platform::format_utc(local) << ", S3 "
        << platform::format_utc(*server) << " (" << seconds_apart(difference) << " S3)\n";
    // The comparison is strict: 900 s apart still passes, 901 s blocks, in either direction.
    if (std::labs(difference) > MAX_CLOCK_SKEW_SEC && !found.blocker) {
        found.blocker = "the local clock (" + platform::format_utc(local) + ") is " +
                        seconds_apart(difference) + " S3's (" + platform::format_utc(*server) +
                        "); S3 refuses requests more than 15 minutes off: check NTP " +
                        "(timedatectl status)";
    }
}

void check_release(const Target& target, const std::string& bucket, std::ostream& out,
                   Findings& found) {
    // Declared outside the try block so that the client lives on for the settings and the probe
    // below. Without one there is nothing further to look up, so a failure ends the release
    // findings here.
    std::optional<platform::s3::S3Client> client;
    try {
        client = platform::s3::create_s3_client();
    } catch (const std::exception& e) {
        out << "credentials: none usable\n";
        // The exception's text is kept for the verdict line; the finding above only says that no
        // credentials are usable.
        found.blocker = e.what();
        return;
    }
    const platform::aws::S3Settings& settings = client->settings;
    out << "credentials: " << settings.credential_source << "\n";
    out << "region: " << settings.region
        << (settings.region_configured ? " (from " + settings.region_source + ")"
                                       : " (not configured: the bucket's region is followed)")
        << "\n";
    // Built from the settings as they stand before the request. The same address is printed and
    // used to choose the proxy, so the two lines belong together.
    const std::string url =
        platform::s3::s3_object_address(settings, settings.region, bucket, target.s3_version_key)
            .url;
    out << "endpoint: "
        << (settings.endpoint.empty() ? "the standard AWS endpoint" : settings.endpoint) << " ("
        << url << ")\n";
    const platform::ProxyChoice proxy = platform::proxy_from_environment(url);
    // A proxy address can carry a user name and password, which must not appear in the output.
    out << "proxy: "
        << (proxy.proxy.empty() ? "none" : platform::url_without_user_info(proxy.proxy));
    if (!proxy.no_proxy.empty()) {
        out << " (NO_PROXY " << proxy.no_proxy << ")";
    }
    out << "\n";

    const std::string where = "s3://" + bucket + "/" + target.s3_version_key;
    const platform::s3::S3ObjectProbe probe =
        platform::s3::probe_s3_object(*client, bucket, target.s3_version_key);
    // Must come before the failure is recorded: a skewed clock can itself be why S3 refused the
    // request, and the failure branch keeps an existing blocker. The verdict then names the clock,
    // not the refusal that followed from it.
    check_clock(probe, out, found);
    if (!probe.failure.empty()) {
        out << "latest version: cannot be read from " << where << ": " << probe.failure << "\n";
        if (!found.blocker) {
            found.blocker = "GetObject " + where + ": " + probe.failure;
        }
        return;
    }
    // Checked before the text is printed or compared as a version.
    if (!is_valid_utf8(probe.body)) {
        out << "latest version: " << where << " is not UTF-8 text\n";
        found.blocker = "the version object " + where + " is not UTF-8 text";
        return;
    }
    found.latest = platform::trim(probe.body);
    out << "latest version: " << *found.latest << " (" << where << ")\n";
}

}  // namespace

// False comes from one place, the blocker gate. An ineligible device, or a healthy one without an
// install record, gets true even when no credentials are usable, since a run would stop before it
// needed them.
bool check_run_readiness(const Target& target, const Host& host, std::ostream& out) {
    out << "target: " << target.name << "\n";
    // Starts as true so that a target without a system check passes the first gate.
    bool eligible = true;
    if (target.system_check) {
        eligible = system_type_check(host);
        out << "eligibility: "
            << (eligible ? "eligible"
                         : "not eligible: " + host.host_config +
                               " must name 127.0.0.1 as DBServer in its general "
                               "section")
            << "\n";
    } else {
        out << "eligibility: not checked for " << target.name << "\n";
    }
    // Stays false for a target without an endpoint, which therefore cannot take the "running and
    // healthy" way out.
    bool healthy = false;
    if (target.health_url) {
        healthy = is_velmora_running(target.health_url);
        out << "health: " << *target.health_url
            << (healthy ? " answers healthy" : " does not answer healthy") << "\n";
    } else {
        out << "health: no health endpoint\n";
    }

    Findings found;
    check_release(target, host.bucket, out, found);
    std::optional<std::string> local;
    try {
        local = get_local_version(local_version_file(target));
        out << "local version: " << (local ? *local : "none") << " (" << local_version_file(target)
            << ")\n";
    } catch (const std::exception& e) {
        out << "local version: unreadable\n";
        // An earlier blocker wins, because a run reads the latest version before the local one and
        // would fail there first.
        if (!found.blocker) {
            found.blocker = e.what();
        }
    }

    const std::optional<InstallRecord> record = read_install_record(target);
    out << "install record: "
        << (record ? std::string(record->stage == InstallStage::files ? "files" : "activation") +
                         " of version " + record->version + " (" + install_record_path(target) + ")"
                   : std::string("none"))
        << "\n";

    // The verdict follows the run's own order of gates.
    if (!eligible) {
        out << "verdict: a run would stop at once: the device is not eligible; the cron entry "
               "stays\n";
        return true;
    }
    // A record marks an install that was not finished, so a healthy answer is not enough to call
    // the target done while one exists.
    if (healthy && !record) {
        out << "verdict: a run would find " << target.name
            << " running and healthy and remove its cron entry\n";
        return true;
    }
    if (found.blocker) {
        out << "verdict: a run would fail: " << *found.blocker << "\n";
        return false;
    }
    // From here on latest holds a value, as no blocker was found. This test precedes the one for
    // files in place, so a finished install is not reported as one to activate again.
    if (is_up_to_date(target, local, *found.latest, record)) {
        out << "verdict: a run would find version " << *found.latest
            << " up to date and remove the cron entry\n";
        return true;
    }
    if (are_package_files_in_place(local, *found.latest, record)) {
        out << "verdict: a run would activate version " << *found.latest
            << " again without a download\n";
        return true;
    }
    out << "verdict: a run would install version " << *found.latest << "\n";
    return true;
}

}  // namespace velmora
