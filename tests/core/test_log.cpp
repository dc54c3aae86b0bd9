#include "core/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing_support::log_lines;
using testing_support::TempDir;

// Values from files, the bucket and packages are written into messages as they
// stand: whatever they hold, one message is one line, and only a failure entry
// goes on, on one further line.
TEST(InstallLog, EveryMessageIsOneLineWhateverItsValuesHold) {
    TempDir dir;
    testing_support::start_log_in(dir.path());
    const std::string forged = "\n2026-01-01 00:00:00,000 INFO [SUCCESS] forged";
    log_info("[System Check] System type is NOT eligible (DBServer = 127.0.0.1" + forged + ").");
    log_warning("[Unpack] Copied a\r\x1b[2Jb to /opt/x/a");
    log_error(std::string("[S3] nul\0and \\x0A stay apart", 28));
    log_failure("[EXCEPTION] Install failed with exception: bad" + forged,
                Failure(FailureKind::Archive, "bad" + forged));
    close_install_log();
    EXPECT_EQ(
        log_lines(dir.path()),
        (std::vector<std::string>{
            "INFO [System Check] System type is NOT eligible (DBServer = "
            "127.0.0.1\\x0A2026-01-01 00:00:00,000 INFO [SUCCESS] forged).",
            "WARNING [Unpack] Copied a\\x0D\\x1B[2Jb to /opt/x/a",
            "ERROR [S3] nul\\x00and \\x0A stay apart",
            "ERROR [EXCEPTION] Install failed with exception: "
            "bad\\x0A2026-01-01 00:00:00,000 INFO [SUCCESS] forged",
            "velmora::Failure (Archive): bad\\x0A2026-01-01 00:00:00,000 INFO [SUCCESS] forged",
        }));
}

}  // namespace
}  // namespace velmora
