/*
 * Bounds how many failure reports pile up in an install directory while sparing the one that shows
 * the first cause. Report names carry a time stamp and a count, which are parsed back to sort the
 * reports by age, and a small streak file holds the name of the streak's first report.
 * keep_reports_bounded opens a streak if none is going on and then prunes; end_failure_streak
 * deletes the file, so that the next failure opens a new streak.
 */
#include "outcome/report_history.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <vector>

#include "core/log.hpp"
#include "core/targets.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/private_dir.hpp"

namespace velmora {
namespace {

constexpr const char* REPORT_PREFIX = "install_error-";
constexpr const char* REPORT_SUFFIX = ".log";
// Each d stands for one digit and any other character for itself. Ranges are not checked:
// 2024-01-31_08-05-09 fits, and so does 9999-99-99_99-99-99.
constexpr const char* STAMP_FORM = "dddd-dd-dd_dd-dd-dd";
constexpr std::size_t STREAK_FILE_MAX = 256;

bool has_stamp_form(const std::string& text) {
    const std::string form = STAMP_FORM;
    if (text.size() != form.size()) {
        return false;
    }
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (form[i] == 'd' ? !digit : text[i] != form[i]) {
            return false;
        }
    }
    return true;
}

// The name of the streak's first report, when a streak is going on.
std::optional<std::string> streak_first(const std::string& local_path) {
    const std::string path = platform::join_path(local_path, FAILURE_STREAK_FILE);
    const platform::Fd fd =
        platform::open_entry_or_errno(local_path, FAILURE_STREAK_FILE, O_RDONLY);
    if (!fd) {
        // Only a missing file means that no streak is going on. Any other error throws, and
        // keep_reports_bounded then removes nothing.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw_errno(FailureKind::FileSystem, "Cannot open " + path);
    }
    std::string content;
    platform::read_to_end(fd.get(), path, [&](const char* data, size_t size) {
        // Checked before the append, so content never grows past the limit, however large the file
        // is.
        if (content.size() + size > STREAK_FILE_MAX) {
            throw Failure(FailureKind::FileSystem, path + " is too large");
        }
        content.append(data, size);
    });
    // The newline start_streak writes is taken off, so that the name compares equal to a directory
    // entry.
    while (!content.empty() && content.back() == '\n') {
        content.pop_back();
    }
    return content;
}

void start_streak(const std::string& local_path, const std::string& first) {
    const std::string path = platform::join_path(local_path, FAILURE_STREAK_FILE);
    // O_EXCL makes this fail when the file already exists, so a recorded first report is never
    // overwritten here.
    platform::Fd fd =
        platform::open_entry(local_path, FAILURE_STREAK_FILE, O_WRONLY | O_CREAT | O_EXCL, 0644);
    const std::string line = first + "\n";
    platform::write_all(fd.get(), line.data(), line.size(), path);
    fd.close_checked(path);
}

struct Report {
    std::string stamp;
    int n;
    std::string name;
};

}  // namespace

std::string report_file_name(const std::string& stamp, int n) {
    return REPORT_PREFIX + stamp + (n > 1 ? "-" + std::to_string(n) : "") + REPORT_SUFFIX;
}

std::optional<std::pair<std::string, int>> parse_report_file_name(const std::string& name) {
    const std::string prefix = REPORT_PREFIX;
    const std::string suffix = REPORT_SUFFIX;
    const std::size_t stamp_size = std::string(STAMP_FORM).size();
    // The length is checked first, so that prefix, stamp and suffix cannot overlap and the substr
    // calls below stay in range.
    if (name.size() < prefix.size() + stamp_size + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string stamp = name.substr(prefix.size(), stamp_size);
    const std::string rest = name.substr(prefix.size() + stamp_size,
                                         name.size() - prefix.size() - stamp_size - suffix.size());
    if (!has_stamp_form(stamp)) {
        return std::nullopt;
    }
    if (rest.empty()) {
        return std::make_pair(stamp, 1);
    }
    // "-<n>" with n from 2 to MAX_REPORTS_PER_SECOND, no leading zero.
    if (rest.size() < 2 || rest.size() > 4 || rest[0] != '-' || rest[1] == '0' ||
        !std::all_of(rest.begin() + 1, rest.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
        return std::nullopt;
    }
    // At most three digits are left, so stoi cannot overflow. "-100" passes below; "-101" is
    // turned away, and so is "-1", since a count of 1 is never written out.
    const int n = std::stoi(rest.substr(1));
    if (n < 2 || n > MAX_REPORTS_PER_SECOND) {
        return std::nullopt;
    }
    return std::make_pair(stamp, n);
}

void keep_reports_bounded(const std::string& local_path, const std::string& new_report) {
    try {
        std::optional<std::string> first = streak_first(local_path);
        if (!first) {
            start_streak(local_path, new_report);
            first = new_report;
        }
        std::vector<Report> reports;
        for (const std::string& name : platform::list_directory(local_path)) {
            const auto parsed = parse_report_file_name(name);
            if (parsed && platform::is_own_regular_file(platform::join_path(local_path, name))) {
                reports.push_back({parsed->first, parsed->second, name});
            }
        }
        // Oldest first: the stamps read in time order, "-<n>" counts within a second.
        std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
            // Counts compare as numbers; as text, "-10" would sort before "-2".
            return a.stamp != b.stamp ? a.stamp < b.stamp : a.n < b.n;
        });
        // With 13 reports old is 3; the comparison keeps the unsigned subtraction from wrapping
        // when there are fewer than the limit.
        const std::size_t old =
            reports.size() > MAX_KEPT_REPORTS ? reports.size() - MAX_KEPT_REPORTS : 0;
        for (std::size_t i = 0; i < old; ++i) {
            const std::string& name = reports[i].name;
            // A spared report is not made up for by removing a newer one: of 13 reports whose
            // oldest is the streak's first, two go and 11 stay. The new report can sort among the
            // oldest when the clock was set back, hence its own test.
            if (name == *first || name == new_report) {
                continue;
            }
            platform::remove_own_file(local_path, name);
            log_info("[Cleanup] Removed old failure report " +
                     platform::join_path(local_path, name));
        }
    } catch (const std::exception& failure) {
        log_warning(std::string("[Cleanup] Could not bound the failure reports: ") +
                    failure.what());
    }
}

void end_failure_streak(const std::string& local_path) {
    try {
        platform::remove_own_file(local_path, FAILURE_STREAK_FILE);
    } catch (const std::exception& failure) {
        log_warning(std::string("[Cleanup] Could not end the failure streak: ") + failure.what());
    }
}

}  // namespace velmora
