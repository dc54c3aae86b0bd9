#include "platform/journal.hpp"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

namespace velmora::platform {

void send_to_journal(JournalPriority priority, std::string_view message,
                     const JournalFields& fields) {
    try {
        std::vector<std::string> items;
        items.reserve(fields.size() + 3);
        items.push_back(std::string("MESSAGE=").append(message));
        items.push_back("PRIORITY=" + std::to_string(static_cast<int>(priority)));
        items.push_back(std::string("SYSLOG_IDENTIFIER=") + JOURNAL_IDENTIFIER);
        for (const auto& [name, value] : fields) {
            items.push_back(name + "=" + value);
        }
        std::vector<iovec> vector;
        vector.reserve(items.size());
        for (std::string& item : items) {
            vector.push_back({item.data(), item.size()});
        }
        // A negative result (no journal socket, an entry refused) loses the copy only.
        static_cast<void>(sd_journal_sendv(vector.data(), static_cast<int>(vector.size())));
    } catch (const std::exception&) {
        // Out of memory while composing the entry: the copy is lost, the run goes on.
    }
}

}  // namespace velmora::platform
