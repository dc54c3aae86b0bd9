#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/targets.hpp"

namespace velmora {

// Sets up the process-wide install log: creates `target.log_dir` with its parents,
// opens "install.log" there for appending and writes the start banner. Throws a
// Failure when the directory or the file cannot be set up.
void setup_install_log(const Target& target);

// Each call appends one line "<timestamp> <LEVEL> <message>" and flushes it. A line
// that cannot be written is lost with a notice on standard error; the run goes on.
// Before set-up, lines go nowhere.
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

// An ERROR line followed by the description of `failure` (its kind and text).
void log_failure(std::string_view message, const std::exception& failure);

// Kind and text of a failure, as the failure entry describes it.
std::string describe_failure(const std::exception& failure);

// Every log line also goes to the system journal (identifier "velmora-installer",
// priority from the level) with the fields set here: VELMORA_TARGET from set-up on,
// further ones (the versions) once a stage learns them. A field set again takes
// the new value.
void set_journal_field(const std::string& name, const std::string& value);

// The run's closing journal entry, which carries VELMORA_EXIT_STATUS with the
// fields above; install.log gets no line for it. Nothing before set-up.
void log_exit_status(int status);

// A run that ends before its install log exists: `text` goes to the journal
// alone, with VELMORA_TARGET and VELMORA_EXIT_STATUS, so that it shows there too.
void journal_unlogged_failure(const Target& target, std::string_view text, int status);

// Closes the install log (tests set it up more than once in one process).
void close_install_log();

}  // namespace velmora
