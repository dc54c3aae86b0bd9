// A package download that a run does not finish is kept in the install directory:
// the next run asks the peer only for the rest, and starts over when the object
// changed or the kept bytes no longer check out. The byte counts come from the
// fault front (s3_fault_front.py), which stalls the first package answer at half.

#include <nlohmann/json.hpp>

#include <sstream>

#include "hardening/device_setup.hpp"

namespace velmora::testing_support {
namespace {

using ResumedDownloads = DeviceTest;

constexpr int64_t HALF = 32 << 20;
const std::string PARTIAL = INSTALL_DIR + "/.velmora-installer.velmora.partial";
const std::string STATE = INSTALL_DIR + "/.velmora-installer.velmora.partial-state";
const std::string PACKAGE_KEY = "velmora/velmora-3.1.tar.gz";
const std::string SUCCESS =
    "INFO [SUCCESS] velmora install/update to version 3.1 completed successfully.";

// One answer of the front to a package request.
struct Answer {
    int status;
    std::string range;
    int64_t sent;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << a.status << " [" << a.range << "] " << a.sent;
}

std::vector<Answer> package_answers(const Device& device) {
    std::vector<Answer> answers;
    std::istringstream lines(device.work_file("s3-front.log.sent"));
    for (std::string line; std::getline(lines, line);) {
        const auto entry = nlohmann::json::parse(line);
        if (entry["path"].get<std::string>().find(".tar.gz") != std::string::npos) {
            answers.push_back(
                {entry["status"].get<int>(), entry["range"].get<std::string>(), entry["sent"]});
        }
    }
    return answers;
}

struct Case {
    const char* what;
    std::string between;  // shell steps between the killed run and the next
    bool second_installs;
    bool checksum = false;  // the first answer carries the object's CRC32
};

const std::string REPLACE_OBJECT =
    "curl -sf -o /dev/null -X PUT --data-binary @/mnt/work/bucket/changed/velmora-3.1.tar.gz "
    "\"http://127.0.0.1:$S3_PORT/velmora-releases/" +
    PACKAGE_KEY + "\"\n";
// Eight bytes in the middle of the kept half, inside data.bin's stored bytes.
const std::string ALTER_PARTIAL =
    "printf 'XXXXXXXX' | dd of=" + PARTIAL + " bs=1 seek=20000000 conv=notrunc 2>/dev/null\n";

const Case CASES[] = {
    {"nothing changed", "", true},
    {"the object was replaced", REPLACE_OBJECT, true},
    {"the kept bytes were altered", ALTER_PARTIAL, false},
    // The kept checksum refuses the whole file within the run: it starts over at once.
    {"the kept bytes were altered, the object has a checksum", ALTER_PARTIAL, true, true},
};

TEST_F(ResumedDownloads, KilledAtHalfTheNextRunFetchesOnlyTheRestOrStartsOver) {
    const PackageFiles old_files = service_files("3.0", 4096);
    const PackageFiles fresh = service_files("3.1", 51 << 20);  // a package of about 64 MiB
    PackageFiles replaced = fresh;
    replaced[1].second.content = noise(51 << 20, 77);
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        Device device;
        prepare_update(device, old_files, "3.1", fresh);
        device.put_package("changed/velmora-3.1.tar.gz", replaced);
        const int64_t size = static_cast<int64_t>(device.work_file("bucket/" + PACKAGE_KEY).size());
        const int64_t replaced_size =
            static_cast<int64_t>(device.work_file("bucket/changed/velmora-3.1.tar.gz").size());
        ASSERT_GT(size, 2 * HALF - (1 << 20));
        device.set_s3_plan(R"([{"do": "pass"}, {"do": "stall", "after": )" + std::to_string(HALF) +
                           (c.checksum ? R"(, "alg": "crc32")" : "") + R"(, "seconds": 120}])");
        device.run_steps(
            "start_held killed\n"
            "signal_when KILL killed --limit 200 --text " +
                STATE + " 'synced " + std::to_string(HALF) +
                "'\n"
                "finish_installer killed\n"
                "snapshot killed\n" +
                c.between + "installer second\ninstaller third\n",
            {{"HEALTH_MODE", "after-flag"}});

        ASSERT_EQ(device.result("killed").status, 128 + 9);
        EXPECT_EQ(std::filesystem::file_size(device.after(PARTIAL, "killed")),
                  static_cast<uintmax_t>(HALF));
        const std::string resumed = "bytes=" + std::to_string(HALF) + "-";
        std::vector<Answer> expected = {{200, "", HALF}};
        if (c.between == REPLACE_OBJECT) {
            const auto answers = package_answers(device);
            ASSERT_EQ(answers.size(), 3u);
            EXPECT_EQ(answers[1].status, 412);
            EXPECT_EQ(answers[1].range, resumed);
            expected.push_back(answers[1]);
            expected.push_back({200, "", replaced_size});
        } else {
            expected.push_back({206, resumed, size - HALF});
        }
        if (!c.second_installs || c.checksum) {
            expected.push_back({200, "", size});  // the third run, or the second, starts over
        }
        EXPECT_EQ(package_answers(device), expected);
        // The resumed request named the object the kept half came from.
        for (const std::string& line : device.s3_front_requests()) {
            const auto request = nlohmann::json::parse(line);
            if (request["range"] == resumed) {
                EXPECT_FALSE(request["if_match"].get<std::string>().empty());
            }
        }

        EXPECT_EQ(device.result("second").status, c.second_installs ? 0 : 2)
            << device.result("second").err;
        EXPECT_EQ(device.result("third").status, 0) << device.result("third").err;
        const Lines log = device.log(INSTALL_DIR);
        EXPECT_TRUE(any_starts_with(log, "INFO [S3] Resuming the download of s3 key " +
                                             PACKAGE_KEY + " from byte " + std::to_string(HALF)));
        EXPECT_EQ(count_starting_with(log, SUCCESS), 1u);
        expect_installed(device, c.between == REPLACE_OBJECT ? replaced : fresh);
        EXPECT_FALSE(device.exists_after(PARTIAL));
        EXPECT_FALSE(device.exists_after(STATE));
        EXPECT_EQ(temporaries(device.after(INSTALL_DIR)), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace velmora::testing_support
