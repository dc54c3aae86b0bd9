/*
 * Appends a run's messages to install.log and copies them to the system journal. The log's
 * descriptor and the journal fields are process-wide state, and the descriptor doubles as the
 * switch: until setup_install_log opens it, and again after close_install_log, write_line and
 * log_exit_status do nothing. The level functions and log_failure all end in write_line, which
 * takes care of escaping and of a stopping run. journal_unlogged_failure uses none of that state,
 * so it works without a set-up.
 */
#include "core/log.hpp"

#include <fcntl.h>

#include <cxxabi.h>
#include <cerrno>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "platform/cleanup.hpp"
#include "platform/clock.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/journal.hpp"
#include "platform/outside_text.hpp"
#include "platform/private_dir.hpp"

namespace velmora {
namespace {

// Built on first use, so a log call does not depend on the order in which globals are initialised.
platform::Fd& log_fd() {
    static platform::Fd fd;
    return fd;
}

platform::JournalFields& journal_fields() {
    static platform::JournalFields fields;
    return fields;
}

// Any text other than the two named levels counts as info.
platform::JournalPriority journal_priority(std::string_view level) {
    if (level == "ERROR") {
        return platform::JournalPriority::error;
    }
    return level == "WARNING" ? platform::JournalPriority::warning
                              : platform::JournalPriority::info;
}

// One message is one line, whatever its values hold: control bytes are escaped.
// Only a failure entry goes on, on one further line, with the failure's description.
void write_line(std::string_view level, std::string_view message,
                std::string_view description = {}) {
    platform::Fd& fd = log_fd();
    if (!fd) {
        return;
    }
    std::string line = platform::log_timestamp();
    line.append(" ").append(level).append(" ").append(platform::one_line(message));
    if (!description.empty()) {
        line.append("\n").append(platform::one_line(description));
    }
    line.append("\n");
    // A run being stopped writes no more lines but its signal line.
    platform::output_unless_stopping([&] {
        // Caught here so that a failed write, on a full disk for instance, neither ends the run
        // nor keeps the journal's copy below from going out.
        try {
            // One write on an O_APPEND descriptor: the line reaches the file at once.
            platform::write_all(fd.get(), line.data(), line.size(), "install.log");
        } catch (const std::exception& e) {
            std::cerr << "Could not write to the install log: " << e.what() << std::endl;
        }
        // The journal's copy, so that a run shows off the device's own files too.
        std::string copy = platform::one_line(message);
        if (!description.empty()) {
            copy.append("\n").append(platform::one_line(description));
        }
        // The copy's text holds no timestamp and no level; the level travels as the priority.
        platform::send_to_journal(journal_priority(level), copy, journal_fields());
    });
}

std::string demangled_type_name(const std::exception& e) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. typeid on
    // the reference gives the type actually thrown, not std::exception; if demangling fails, the
    // raw name is used.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
}

}  // namespace

void setup_install_log(const Target& target) {
    platform::create_directories(target.log_dir);
    // Never through a link: the log is appended to as root.
    log_fd() = platform::open_entry(target.log_dir, "install.log", O_WRONLY | O_APPEND | O_CREAT);
    // Replaces the whole list, dropping fields of an earlier set-up, and comes before the banner
    // so that the banner's journal copy already names the target.
    journal_fields() = {{"VELMORA_TARGET", target.name}};
    log_info("===== Velmora Install/Update Started =====");
}

void log_info(std::string_view message) {
    write_line("INFO", message);
}
void log_warning(std::string_view message) {
    write_line("WARNING", message);
}
void log_error(std::string_view message) {
    write_line("ERROR", message);
}

// A std::runtime_error with the text "disk full" gives "std::runtime_error: disk full"; a Failure
// has its kind in brackets before the colon.
std::string describe_failure(const std::exception& failure) {
    std::string kind = demangled_type_name(failure);
    if (const auto* f = dynamic_cast<const Failure*>(&failure)) {
        kind.append(" (").append(failure_kind_text(f->kind())).append(")");
    }
    return kind + ": " + failure.what();
}

void log_failure(std::string_view message, const std::exception& failure) {
    write_line("ERROR", message, describe_failure(failure));
}

// Call it after setup_install_log, which would otherwise discard the field.
void set_journal_field(const std::string& name, const std::string& value) {
    platform::JournalFields& fields = journal_fields();
    for (auto& field : fields) {
        if (field.first == name) {
            field.second = value;
            return;
        }
    }
    fields.emplace_back(name, value);
}

void log_exit_status(int status) {
    if (!log_fd()) {
        return;
    }
    platform::output_unless_stopping([&] {
        // Works on a copy, so the status goes with this entry alone and does not stick to later
        // ones.
        platform::JournalFields fields = journal_fields();
        fields.emplace_back("VELMORA_EXIT_STATUS", std::to_string(status));
        platform::send_to_journal(
            status == 0 ? platform::JournalPriority::info : platform::JournalPriority::error,
            "[EXIT] Run ended with exit status " + std::to_string(status), fields);
    });
}

void journal_unlogged_failure(const Target& target, std::string_view text, int status) {
    platform::send_to_journal(
        platform::JournalPriority::error, text,
        {{"VELMORA_TARGET", target.name}, {"VELMORA_EXIT_STATUS", std::to_string(status)}});
}

void close_install_log() {
    log_fd() = platform::Fd();
    journal_fields().clear();
}

}  // namespace velmora
