/*
 * Pins the fixed paths and bucket name of default_host, and the full destinations that unit_copies
 * builds from its unit directory and the unit file names in each row of TARGETS. A change to
 * either the host's places or the table's rows shows up here as a differing string.
 */
#include "core/host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activation/units.hpp"
#include "core/targets.hpp"

namespace velmora {
namespace {

// The real device's places, and the unit paths the rows' file names make there.
TEST(DefaultHost, HoldsTheDevicesFixedPlaces) {
    const Host& host = default_host();
    struct Case {
        const char* what;
        std::string actual;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"host configuration", host.host_config, "/opt/quarn2/etc/custom/quarnConfig.xml"},
        {"unit directory", host.unit_dir, "/etc/systemd/system"},
        {"cron directory", host.cron_dir, "/etc/cron.d"},
        {"bucket", host.bucket, "velmora-releases"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
    // Repeated calls must give the same object, not an equal copy.
    EXPECT_EQ(&default_host(), &host);
}

TEST(DefaultHost, UnitFilesOfEachRowGoIntoItsUnitDirectory) {
    // One entry per row of TARGETS, in table order, with the service before the timer, since the
    // vectors are compared in order.
    const std::vector<std::vector<std::string>> expected = {
        {"/etc/systemd/system/velmora.service"},
        {"/etc/systemd/system/velmora-updater.service",
         "/etc/systemd/system/velmora-updater.timer"},
    };
    // This has to stop the test on a mismatch, because the loop below indexes `expected` by the
    // table's row number.
    ASSERT_EQ(TARGETS.size(), expected.size());
    for (size_t i = 0; i < TARGETS.size(); ++i) {
        std::vector<std::string> destinations;
        for (const platform::OutsideCopy& copy : unit_copies(TARGETS[i], default_host())) {
            destinations.push_back(copy.destination);
        }
        EXPECT_EQ(destinations, expected[i]) << TARGETS[i].name;
    }
}

}  // namespace
}  // namespace velmora
