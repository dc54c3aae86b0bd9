#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace velmora {

// Failure reports kept per install directory: the newest MAX_KEPT_REPORTS, and
// the first report of the current failure streak (the runs that failed since the
// last run that finished without a failure), so that the first cause is never lost.
inline constexpr std::size_t MAX_KEPT_REPORTS = 10;
// Reports started within one second get "-2", "-3", ... up to this many.
inline constexpr int MAX_REPORTS_PER_SECOND = 100;
// The file in the install directory that names the first report of the current
// failure streak; there is none while no streak is going on.
inline constexpr const char* FAILURE_STREAK_FILE = ".velmora-installer.failure-streak";

// "install_error-<stamp>.log" for n = 1, "install_error-<stamp>-<n>.log" after.
std::string report_file_name(const std::string& stamp, int n);
// The stamp and n of a name report_file_name makes; nullopt for any other name.
std::optional<std::pair<std::string, int>> parse_report_file_name(const std::string& name);

// After the report `new_report` was written in `local_path`: records it as the
// streak's first when no streak is going on, then removes the run's own older
// reports (regular files of this user named as report_file_name names them) but
// the newest MAX_KEPT_REPORTS and the streak's first. Logs each removal; never
// fails (a step that cannot be done is logged as a WARNING).
void keep_reports_bounded(const std::string& local_path, const std::string& new_report);

// A run finished without a failure: the failure streak of `local_path`, if any,
// is over. Never fails.
void end_failure_streak(const std::string& local_path);

}  // namespace velmora
