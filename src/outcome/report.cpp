#include "outcome/report.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include "core/log.hpp"
#include "core/targets.hpp"
#include "platform/cleanup.hpp"
#include "platform/clock.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/outside_text.hpp"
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

// The journal part never fails the report: whatever goes wrong becomes a note.
void write_journal_part(const platform::Fd& fd, const std::string& path,
                        const std::string& service_name) {
    try {
        platform::CaptureOptions options;
        options.timeout = JOURNAL_LIMIT;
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

}  // namespace

void write_install_error_log(const std::string& reason, const std::string& local_path,
                             const std::string& service_name) {
    const std::string stamp = platform::format_local_time("%Y-%m-%d_%H-%M-%S");
    const std::string path = join_path(local_path, "install_error-" + stamp + ".log");
    // A stop signal before the report is whole removes it with the temporary files.
    platform::Fd fd;
    platform::create_registered([&] {
        fd = platform::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) {
            throw_errno(FailureKind::FileSystem, "Cannot create " + path);
        }
        return path;
    });
    write_text(fd, "Install failed at " + stamp + "\nReason: " + platform::one_line(reason) + "\n",
               path);
    write_journal_part(fd, path, service_name);
    fd.close_checked(path);
    platform::output_unless_stopping([&] {
        platform::unregister_cleanup_path(path);
        log_error("[ERROR LOGGED] Install error logged to " + path);
    });
}

}  // namespace velmora
