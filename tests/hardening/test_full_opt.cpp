// Updates whose files cannot all be staged: /opt (or the unit directory) runs out
// of room or of inodes while the new release is being written, after the room check
// passed. Wherever the copy fails, the device keeps the old release exactly (files,
// modes, unit file, version file), with no staged file left and no install record.
// The run is stopped at the chosen point, the file system filled, and the run let go.

#include <optional>

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using FullOpt = DeviceTest;

const std::string UNIT = "/etc/systemd/system/velmora.service";
const std::string STAGE = INSTALL_DIR + "/velmora-installer-tmp.velmora.stage.*";

// The old and the new release: with the downloaded archive, six files to stage, all
// but the version file larger than 256 KiB.
PackageFiles release(const std::string& version) {
    const unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(version));
    return {{"velmora.version", {version + "\n"}},
            {"velmora.service",
             {"[Service]\nExecStart=/opt/quarn-velmora/velmora " + version + "\n" +
              std::string(512 << 10, '#') + "\n"}},
            {"velmora", {"#!/bin/sh\necho " + version + "\n" + noise(1 << 20, seed), 0755}},
            {"b.bin", {noise(4 << 20, seed + 1)}},
            {"a.bin", {noise(4 << 20, seed + 2)}}};
}

// Fills /opt while the run is stopped as the staging begins: all of its room but
// `bytes`, or all of its inodes but `inodes`. The files staged before the failure are
// removed when the run fails, so the failure report has room.
std::string fill_leaving_room(uint64_t bytes) {
    return "avail=$(df --output=avail -B1 /opt | tail -1)\n"
           "head -c $((avail - " +
           std::to_string(bytes) + ")) /dev/zero >/opt/fill || true\n";
}
std::string fill_leaving_inodes(int inodes) {
    return "mkdir /opt/fill\n"
           "i=0; while touch /opt/fill/$i 2>/dev/null; do i=$((i + 1)); done\n"
           "rm -f $(seq -f /opt/fill/%.0f 0 " +
           std::to_string(inodes - 1) + ")\n";
}

// The old release as the device holds it: names, modes and contents of the install
// directory's files (the installer's own log, reports, lock and failure streak aside)
// and of the unit directory.
const std::string RECORD_STATE =
    "record_state() {\n"
    "    for dir in /opt/quarn-velmora /etc/systemd/system; do\n"
    "        (cd $dir && ls -A | grep -v -e '^install' -e '^fill$' -e '\\.lock$' -e "
    "'failure-streak$' |\n"
    "            while read -r f; do echo \"$dir/$f $(stat -c %a \"$f\") $(sha256sum <\"$f\")\"; "
    "done)\n"
    "    done >/mnt/work/$1.state\n"
    "}\n";

struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool stop;                                // stopped when the staging begins
    std::string fill;                         // shell steps while stopped, or before the run
    std::string failing = INSTALL_DIR + "/";  // the failure names a file of it
};

// The staging order follows the scratch directory's listing: the table fixes how many
// files fit, not which ones.
std::vector<Case> cases() {
    const std::map<std::string, std::string> small = {{"OPT_SIZE", "48m"}};
    const std::map<std::string, std::string> few = {{"OPT_INODES", "200"}};
    return {
        // Too little for any file but the version file.
        {"no room at the first file", small, true, fill_leaving_room(256 << 10)},
        {"no room in the middle", small, true, fill_leaving_room(6 << 20)},
        // Six files to stage: the package's five and the downloaded archive.
        {"no inode at the first file", few, true, fill_leaving_inodes(0)},
        {"no inode in the middle", few, true, fill_leaving_inodes(3)},
        {"no inode at the last file", few, true, fill_leaving_inodes(5)},
        {"no room for the unit file",
         {},
         false,
         "mount -o remount,size=1m /etc/systemd/system\n"
         "head -c 1m /dev/zero >/etc/systemd/system/fill || true\n",
         UNIT},
        {"no inode for the unit file",
         {},
         false,
         "mount -o remount,nr_inodes=8 /etc/systemd/system\n"
         "mkdir /etc/systemd/system/fill\n"
         "i=0; while touch /etc/systemd/system/fill/$i 2>/dev/null; do i=$((i + 1)); done\n",
         UNIT},
    };
}

void run_case(Device& device, const Case& c, const PackageFiles& old_files,
              const PackageFiles& fresh) {
    prepare_update(device, old_files, "3.1", fresh);
    device.put_file(UNIT, old_files[1].second.content);
    std::string steps = RECORD_STATE +
                        "chmod 0755 /opt/quarn-velmora/velmora\n"
                        "chmod 0600 /opt/quarn-velmora/a.bin\n";
    if (!c.stop) {
        steps += c.fill + "record_state before\ninstaller run\n";
    } else {
        steps +=
            "record_state before\n"
            "start_held run\n"
            "signal_when STOP run --glob '" +
            STAGE + "'\n" + c.fill +
            "pid=$(cat /mnt/work/run.pid)\n"
            "kill -CONT $pid\n"
            "while running $pid; do sleep 0.05; done\n"
            "rm -rf /opt/fill\n"
            "finish_installer run\n";
    }
    steps += "rm -rf /etc/systemd/system/fill\nrecord_state after\n";
    device.run_steps(steps, c.env);
}

TEST_F(FullOpt, ACopyThatFailsWhileStagingLeavesTheOldReleaseExactly) {
    const PackageFiles old_files = release("3.0");
    const PackageFiles fresh = release("3.1");
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // The stop is sent once the staging directory is seen: on a busy machine the
        // run may have staged every file by then, so the room taken afterwards is not
        // missed and the run succeeds. Such a try proves nothing and is made again; a
        // regression (an install that succeeds on a full disk) still fails every try.
        std::optional<Device> tried;
        for (int attempt = 0; attempt < 6; ++attempt) {
            tried.emplace();
            run_case(*tried, c, old_files, fresh);
            if (!c.stop || tried->result("run").status != 0) {
                break;
            }
        }
        Device& device = *tried;
        const RunResult r = device.result("run");
        EXPECT_EQ(r.status, 2) << r.err;
        const auto reports = device.reports(INSTALL_DIR);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("No space left on device"), std::string::npos) << reports[0];
        EXPECT_NE(reports[0].find(c.failing), std::string::npos) << reports[0];
        EXPECT_FALSE(device.work_file("before.state").empty());
        EXPECT_EQ(device.work_file("after.state"), device.work_file("before.state"));
        const Lines log = device.log(INSTALL_DIR);
        EXPECT_FALSE(any_starts_with(log, "INFO [Unpack] Copied ")) << testing::PrintToString(log);
        EXPECT_EQ(device.work_file("systemctl.calls"), "");
        EXPECT_TRUE(device.exists_after(CRON_ENTRY));
    }
}

}  // namespace
}  // namespace velmora::testing_support
