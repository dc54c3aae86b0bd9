// Install directories that another account could have prepared: one it can write
// to is refused before anything is opened in it, and in one it cannot, links found
// at the names the run opens are never followed. Whatever was planted, the files
// the links lead to keep their content and mode.

#include <sys/stat.h>

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using InstallDirTrust = DeviceTest;

// Files of root that links lead to (under /opt, so that the snapshot holds them).
const std::string SECRET = "/opt/vault/secret";
const std::string OTHER = "/opt/vault/other";
const std::string VAULT_SETUP =
    "mkdir -m 0700 /opt/vault\n"
    "printf 'root-only secret' >/opt/vault/secret && chmod 0600 /opt/vault/secret\n"
    "printf 'some file' >/opt/vault/other && chmod 0600 /opt/vault/other\n";

// Links for the report names of the next `seconds` seconds.
std::string report_links(int seconds) {
    return "for i in $(seq 0 " + std::to_string(seconds) +
           "); do ln -s /opt/vault/other \"/opt/quarn-velmora/install_error-$(date -d \"+$i sec\" "
           "+%Y-%m-%d_%H-%M-%S).log\"; done\n";
}

struct Case {
    const char* what;
    std::string setup;                // shell steps before the run
    bool without_executable = false;  // the published package lacks it
    int status;
    std::string failure;  // in the report when there is one, else on standard error
    bool report;
};

const Case CASES[] = {
    {"group-writable install directory", "chmod 0775 /opt/quarn-velmora\n", false, 2,
     "Refusing directory /opt/quarn-velmora: mode 0775 lets group or others write to it", false},
    {"install directory of a service account, which planted a link",
     "chown 1000:1000 /opt/quarn-velmora\n"
     "ln -sf /opt/vault/secret /opt/quarn-velmora/velmora.version\n"
     "chown -h 1000:1000 /opt/quarn-velmora/velmora.version\n",
     false, 2,
     "Refusing directory /opt/quarn-velmora: owned by uid 1000, neither root nor the running "
     "user (uid 0)",
     false},
    {"version file linked to a root-only file",
     "ln -sf /opt/vault/secret /opt/quarn-velmora/velmora.version\n", false, 2,
     "Reason: Refusing /opt/quarn-velmora/velmora.version: it is a symbolic link", true},
    {"executable's name linked to another file, package without an executable",
     "ln -sf /opt/vault/other /opt/quarn-velmora/velmora\n", true, 2,
     "Reason: Refusing /opt/quarn-velmora/velmora: it is a symbolic link", true},
    {"report names of the coming seconds linked to another file",
     report_links(30) +
         "curl -sf -X DELETE http://127.0.0.1:4569/velmora-releases/velmora/velmora-3.1.tar.gz\n",
     false, 2, "Reason: ", true},
    {"partial download linked to a root-only file",
     "ln -sf /opt/vault/secret /opt/quarn-velmora/.velmora-installer.velmora.partial\n", false, 2,
     "Reason: Refusing /opt/quarn-velmora/.velmora-installer.velmora.partial: it is a symbolic "
     "link",
     true},
    {"partial download's state planted by another account",
     "printf 'version 3.1\\nkey velmora/velmora-3.1.tar.gz\\n' "
     ">/opt/quarn-velmora/.velmora-installer.velmora.partial-state\n"
     "chown 1000:1000 /opt/quarn-velmora/.velmora-installer.velmora.partial-state\n",
     false, 2,
     "Reason: Refusing /opt/quarn-velmora/.velmora-installer.velmora.partial-state: owned by uid "
     "1000, not by the running user (uid 0)",
     true},
    {"install log linked to another file",
     "ln -sf /opt/vault/other /opt/quarn-velmora/install.log\n", false, 3,
     "Cannot set up the install log: velmora::Failure (FileSystem): Refusing "
     "/opt/quarn-velmora/install.log: it is a symbolic link",
     false},
};

TEST_F(InstallDirTrust, RefusesSharedDirectoriesAndFollowsNoPlantedLink) {
    const PackageFiles old_files = service_files("3.0", 4096);
    const PackageFiles fresh = service_files("3.1", 4096);
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        Device device;
        PackageFiles published;
        for (const auto& file : fresh) {
            if (!(c.without_executable && file.first == "velmora")) {
                published.push_back(file);
            }
        }
        prepare_update(device, old_files, "3.1", published);
        device.run_steps(VAULT_SETUP + c.setup + "installer run\n");

        const RunResult r = device.result("run");
        EXPECT_EQ(r.status, c.status) << r.err;
        // The run's own reports: regular files; the planted links stay links.
        std::vector<std::string> reports;
        for (const auto& entry : std::filesystem::directory_iterator(device.after(INSTALL_DIR))) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("install_error-", 0) == 0 && !entry.is_symlink()) {
                reports.push_back(read_text_file(entry.path()));
            }
        }
        expect_failure_shown(r, reports, c.report, c.failure);
        EXPECT_EQ(read_text_file(device.after(SECRET)), "root-only secret");
        EXPECT_EQ(read_text_file(device.after(OTHER)), "some file");
        EXPECT_EQ(mode_of(device.after(SECRET)) & 07777, 0600u);
        EXPECT_EQ(mode_of(device.after(OTHER)) & 07777, 0600u);
        const std::string log_path = device.after(INSTALL_DIR + "/install.log");
        struct stat st {};
        if (::lstat(log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_text_file(log_path).find("root-only secret"), std::string::npos);
        }
        // The old release's version stays (or the planted link in its place).
        const std::string version = device.after(INSTALL_DIR + "/velmora.version");
        if (!std::filesystem::is_symlink(version)) {
            EXPECT_EQ(read_text_file(version), "3.0\n");
        }
        if (!c.report) {
            for (const auto& [name, file] : old_files) {
                const std::string path = device.after(INSTALL_DIR + "/" + name);
                if (!std::filesystem::is_symlink(path)) {
                    EXPECT_TRUE(read_text_file(path) == file.content) << name << " changed";
                }
            }
        }
        EXPECT_TRUE(device.exists_after(CRON_ENTRY));
    }
}

}  // namespace
}  // namespace velmora::testing_support
