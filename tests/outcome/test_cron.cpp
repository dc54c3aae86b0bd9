/*
 * Runs remove_cron_job over a table of cron directories, each prepared in a new temporary
 * directory, and checks what is left there. The log lives under the same directory, so its lines
 * are compared whole: exactly one line per call, whatever the outcome.
 */
#include "outcome/cron.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/host_on.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace velmora::testing_support;
namespace fs = std::filesystem;

TEST(RemoveCronJob, DeletesOnlyTheTargetsEntryAndNeverFails) {
    struct Case {
        std::string name;
        std::string target;
        void (*prepare)(const std::string& cron_dir);
        std::string line;  // {} stands for the entry's path
        bool entry_left;
    };
    const auto make_entry = +[](const std::string& d) {
        write_text_file(d + "/install-velmora-cron", "* * * * * root true\n");
    };
    const std::vector<Case> cases = {
        {"present", "velmora", make_entry, "INFO [Cleanup] Removed velmora cron job ({}).", false},
        {"absent", "velmora", +[](const std::string&) {},
         "INFO [Cleanup] No {} cron job found to remove.", false},
        {"other target's entry", "velmora-updater", make_entry,
         "INFO [Cleanup] No {} cron job found to remove.", false},
        {"dangling link", "velmora",
         +[](const std::string& d) {
             fs::create_symlink(d + "/gone", d + "/install-velmora-cron");
         },
         "INFO [Cleanup] No {} cron job found to remove.", true},
        {"cannot delete", "velmora",
         +[](const std::string& d) { fs::create_directory(d + "/install-velmora-cron"); },
         "WARNING [Cleanup] Failed to remove cron job: Cannot remove {}: Is a directory", true},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const Host host = host_on(tmp.path());
        const std::string& cron_dir = host.cron_dir;
        const std::string updater_entry = cron_dir + "/install-velmora-updater-cron";
        // This name shares the prefix "install-velmora-" with the entry under test, so a removal
        // by prefix would take it too. The updater's own case leaves it out, since a missing entry
        // is what that case needs.
        if (c.target == "velmora") {
            write_text_file(updater_entry, "");
        }
        c.prepare(cron_dir);
        start_log_in(tmp.path());

        EXPECT_NO_THROW(remove_cron_job(c.target, host)) << c.name;

        const std::string path = cron_dir + "/install-" + c.target + "-cron";
        std::string line = c.line;
        // Each line of the table must hold a {}: replace throws std::out_of_range when find
        // returns npos.
        line.replace(line.find("{}"), 2, path);
        EXPECT_EQ(log_lines(tmp.path()), std::vector<std::string>{line}) << c.name;
        // symlink_status does not follow the link, so the dangling one still counts as present.
        // When the target is the updater, velmora's entry has to survive whatever entry_left says.
        EXPECT_EQ(fs::exists(fs::symlink_status(cron_dir + "/install-velmora-cron")),
                  c.entry_left || c.target != "velmora")
            << c.name;
        EXPECT_EQ(fs::exists(updater_entry), c.target == "velmora") << c.name;
        close_install_log();
    }
}

}  // namespace
}  // namespace velmora
