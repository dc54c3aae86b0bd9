#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::platform {

// The identifier of the installer's entries: `journalctl -t velmora-installer`.
inline constexpr const char* JOURNAL_IDENTIFIER = "velmora-installer";

// Journal priorities (syslog levels) the installer uses.
enum class JournalPriority { error = 3, warning = 4, info = 6 };

// Further fields of an entry, as name (upper case, digits, "_") and value.
using JournalFields = std::vector<std::pair<std::string, std::string>>;

// Sends one entry to the system journal: `message` under the installer's
// identifier with `priority` and `fields`. Where no journal listens (no
// journald socket) or it refuses the entry, the entry is dropped without a
// word: the journal only copies what the run writes elsewhere. Never fails.
void send_to_journal(JournalPriority priority, std::string_view message,
                     const JournalFields& fields);

}  // namespace velmora::platform
