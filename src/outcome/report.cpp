#include "outcome/report.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include "core/log.hpp"
#include "core/targets.hpp"
#include "outcome/report_history.hpp"
#include "platform/cleanup.hpp"
#include "platform/clock.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/outside_text.hpp"
#include "platform/private_dir.hpp"
#include "platform/process.hpp"

namespace velmora {
namespace {

// CRLF pairs and lone CRs become LF, so the report reads as plain lines.
std::string to_line_feeds(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            result += text[i];
        } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
            result += '\n';
        }
    }
    return result;
}

void write_text(const platform::Fd& fd, const std::string& text, const std::string& path) {
    platform::write_all(fd.get(), text.data(), text.size(), path);
}

// Five minutes of one unit's journal come in well under a second; a journal that
// takes longer (a damaged or huge journal, a hung disk) leaves what came so far.
constexpr std::chrono::seconds JOURNAL_LIMIT{60};
// A unit that floods its journal would make every report tens of MiB: of each of
// the query's streams the last MiB is kept, the end being nearest the failure.
constexpr std::size_t JOURNAL_BYTES_KEPT = 1 << 20;

// The journal part never fails the report: whatever goes wrong becomes a note.
void write_journal_part(const platform::Fd& fd, const std::string& path,
                        const std::string& service_name) {
    try {
        platform::CaptureOptions options;
        options.timeout = JOURNAL_LIMIT;
        options.max_output_bytes = JOURNAL_BYTES_KEPT;
        options.keep_end = true;
        const platform::CapturedRun run = platform::run_captured(
            {"journalctl", "-u", service_name, "--since", "5 min ago"}, options);
        write_text(fd, "\n--- journalctl output ---\n" + to_line_feeds(run.out), path);
        if (!run.err.empty()) {
            write_text(fd, "\n--- journalctl errors ---\n" + to_line_feeds(run.err), path);
        }
        if (run.timed_out) {
            write_text(fd,
                       "\n[Failed to get journalctl logs: no end after " +
                           std::to_string(JOURNAL_LIMIT.count()) +
                           " s; journalctl was stopped, its output so far is above]\n",
                       path);
        }
    } catch (const std::exception& failure) {
        try {
            write_text(fd,
                       std::string("\n[Failed to get journalctl logs: ") + failure.what() + "]\n",
                       path);
        } catch (const std::exception&) {
            // The report already holds its reason; a note that cannot be added is lost.
        }
    }
}

// Creates the report file exclusively, never through a link and never over an
// existing file: "install_error-<stamp>.log", or when that stamp is taken (reports
// started within one second) "install_error-<stamp>-<n>.log" with n above every
// count of that stamp in the directory, so that names keep the order of the
// reports. Registered for stop-signal removal; returns its path.
std::string create_report_file(const std::string& local_path, const std::string& stamp,
                               platform::Fd& fd) {
    int n = 1;
    if (platform::is_directory(local_path)) {  // else the creation below says why not
        for (const std::string& name : platform::list_directory(local_path)) {
            const auto parsed = parse_report_file_name(name);
            if (parsed && parsed->first == stamp && parsed->second >= n) {
                n = parsed->second + 1;
            }
        }
    }
    return platform::create_registered([&] {
        std::string name;
        for (; n <= MAX_REPORTS_PER_SECOND; ++n) {
            name = report_file_name(stamp, n);
            fd = platform::open_entry_or_errno(local_path, name, O_WRONLY | O_CREAT | O_EXCL);
            if (fd || errno != EEXIST) {
                break;
            }
        }
        if (!fd) {
            const int err = n > MAX_REPORTS_PER_SECOND ? EEXIST : errno;
            throw_errno(FailureKind::FileSystem,
                        "Cannot create " + platform::join_path(local_path, name), err);
        }
        return platform::join_path(local_path, name);
    });
}

}  // namespace

void write_install_error_log(const std::string& reason, const std::string& local_path,
                             const std::string& service_name) {
    const std::string stamp = platform::format_local_time("%Y-%m-%d_%H-%M-%S");
    // A stop signal before the report is whole removes it with the temporary files.
    platform::Fd fd;
    const std::string path = create_report_file(local_path, stamp, fd);
    write_text(fd, "Install failed at " + stamp + "\nReason: " + platform::one_line(reason) + "\n",
               path);
    write_journal_part(fd, path, service_name);
    fd.close_checked(path);
    platform::output_unless_stopping([&] {
        platform::unregister_cleanup_path(path);
        log_error("[ERROR LOGGED] Install error logged to " + path);
    });
    keep_reports_bounded(local_path, platform::file_name(path));
}

}  // namespace velmora
