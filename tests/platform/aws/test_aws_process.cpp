// credential_process helpers run as real scripts.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/aws/aws_config.hpp"
#include "platform/aws/aws_process.hpp"
#include "platform/failure.hpp"
#include "support/aws_test_support.hpp"
#include "support/process_end.hpp"

namespace velmora::platform::aws {
namespace {

using namespace testing_support;

const char* const GOOD_JSON =
    R"({"Version": 1, "AccessKeyId": "AKPROC", "SecretAccessKey": "s3cr3t",)"
    R"( "SessionToken": "t0ken", "Expiration": "2999-01-01T00:00:00Z"})";

// Writes an executable shell script `name` holding `body` and returns its path.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    write_text_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(CredentialProcess, ReadsTheAnswerAndPassesQuotedArguments) {
    TempDir dir;
    std::filesystem::create_directories(dir / "my tools");
    // Prints its credentials only when both arguments arrive whole.
    const std::string helper = script(dir, "my tools/helper",
                                      "[ \"$1\" = 'two words' ] && [ \"$2\" = '$HOME' ] || exit 3\n"
                                      "echo 'progress' >&2\ncat <<'E'\n" +
                                          std::string(GOOD_JSON) + "\nE");
    const AwsCredentials credentials =
        credentials_from_process("'" + helper + "' \"two words\" '$HOME'", "p");
    EXPECT_EQ(credentials.access_key_id, "AKPROC");
    EXPECT_EQ(credentials.secret_access_key, "s3cr3t");
    EXPECT_EQ(credentials.session_token, "t0ken");
    EXPECT_EQ(credentials.expiration, "2999-01-01T00:00:00Z");
}

struct BadHelperCase {
    const char* name;
    std::string body;
    std::string expected_text;
};

TEST(CredentialProcess, BadHelpersFailWithStderrButNeverTheirOutput) {
    const BadHelperCase cases[] = {
        {"exit_1",
         "echo '{\"AccessKeyId\": \"AKs3cr3t\"}'; echo 'token expired, run login' >&2; exit 1",
         "exited with status 1: token expired, run login"},
        // A helper that exits 0 has not failed: its stderr stays out of the text.
        {"bad_json", "echo 'AKs3cr3t not json'; echo 'warning: s3cr3t fallback' >&2",
         "did not print a JSON object"},
        // Shown for a failed helper, with its control bytes escaped and cut short.
        {"noisy_failure",
         "printf 'first\\n[SUCCESS] forged\\033[2J' >&2; head -c 100000 /dev/zero | tr '\\0' x "
         ">&2; exit 2",
         "exited with status 2: first\\x0A[SUCCESS] forged\\x1B[2Jxxx"},
        {"version_2",
         "echo '{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"s3cr3t\"}'",
         "printed JSON without \"Version\": 1"},
        {"no_secret", "echo '{\"Version\": 1, \"AccessKeyId\": \"AKs3cr3t\"}'",
         "returned no SecretAccessKey"},
        {"expired",
         "echo '{\"Version\": 1, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"s3cr3t\", "
         "\"Expiration\": \"2001-01-01T00:00:00Z\"}'",
         "returned credentials that expired at 2001-01-01T00:00:00Z"},
        {"killed", "kill -9 $$", "exited with status 137"},
    };
    TempDir dir;
    for (const BadHelperCase& c : cases) {
        try {
            credentials_from_process(script(dir, c.name, c.body), "prod");
            ADD_FAILURE() << c.name << " succeeded";
        } catch (const Failure& failure) {
            const std::string text = failure.what();
            EXPECT_NE(text.find("The credential_process of AWS profile \"prod\""),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find(c.expected_text), std::string::npos) << c.name << ": " << text;
            EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << c.name << ": " << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << c.name << ": " << text;
            EXPECT_LT(text.size(), 1000u) << c.name;
        }
    }
    EXPECT_THROW(credentials_from_process(dir / "missing-helper", "prod"), Failure);
}

TEST(CredentialProcess, SlowHelperIsWaitedFor) {
    TempDir dir;
    const std::string slow =
        script(dir, "slow", "sleep 1\ncat <<'E'\n" + std::string(GOOD_JSON) + "\nE");
    EXPECT_EQ(credentials_from_process(slow, "p", 5).access_key_id, "AKPROC");
}

TEST(CredentialProcess, TimeLimitHoldsAndNothingTheHelperStartedStays) {
    // Each helper records its pid and those of what it starts in pids.
    struct Case {
        const char* name;
        std::string body;
        bool succeeds;
    };
    const std::string answer = "cat <<'E'\n" + std::string(GOOD_JSON) + "\nE\n";
    const std::vector<Case> cases = {
        {"prints and exits", "echo $$ >\"$D/pids\"\n" + answer, true},
        {"prints, closes its output, sleeps",
         "echo $$ >\"$D/pids\"\n" + answer + "exec >&- 2>&-\nsleep 30", false},
        {"never prints", "echo $$ >\"$D/pids\"\nsleep 30", false},
        {"forks a background child",
         "echo $$ >\"$D/pids\"\nsleep 30 >/dev/null 2>&1 &\necho $! >>\"$D/pids\"\n" + answer,
         true},
        {"ignores SIGTERM", "trap '' TERM\necho $$ >\"$D/pids\"\nsleep 30", false},
    };
    TempDir dir;
    ::setenv("D", dir.path().c_str(), 1);
    for (const Case& c : cases) {
        const std::string helper = script(dir, "helper", c.body);
        try {
            EXPECT_EQ(credentials_from_process(helper, "p", 1).access_key_id, "AKPROC") << c.name;
            EXPECT_TRUE(c.succeeds) << c.name;
        } catch (const Failure& failure) {
            EXPECT_FALSE(c.succeeds) << c.name << ": " << failure.what();
            EXPECT_NE(std::string(failure.what()).find("did not finish within 1 s"),
                      std::string::npos)
                << failure.what();
        }
        std::ifstream pids(dir / "pids");
        int count = 0;
        for (pid_t pid = 0; pids >> pid; ++count) {
            EXPECT_TRUE(ends_soon(pid)) << c.name << ": " << pid << " still runs";
        }
        EXPECT_GT(count, 0) << c.name;
    }
    ::unsetenv("D");
}

TEST(CredentialProcess, HelperStartsWithSignalsUnblocked) {
    // The installer blocks its stop signals for its cleanup thread; a helper that
    // inherited the mask could not be stopped by SIGTERM. The helper is sed itself,
    // not a script: the shell clears its own mask as it starts and would hide this.
    // It fails on the missing second file, so its stderr is shown.
    const std::string helper =
        "sed -n \"/^SigBlk/w /dev/stderr\" /proc/self/status /velmora-missing";
    sigset_t stop;
    sigset_t saved;
    ::sigemptyset(&stop);
    ::sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, &saved);
    std::string text;
    try {
        credentials_from_process(helper, "p");
    } catch (const Failure& failure) {
        text = failure.what();
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_NE(text.find("exited with status 2: SigBlk:\\x090000000000000000"), std::string::npos)
        << text;
}

// Where the helper stands in the chain: static keys of the credentials file come
// first, then credential_process, then static keys of the config file.
TEST(CredentialProcess, PlaceInTheProfile) {
    TempDir home;
    AwsEnvGuard env(home.path());
    std::filesystem::create_directories(home / ".aws");
    const std::string helper =
        script(home, "helper", "cat <<'E'\n" + std::string(GOOD_JSON) + "\nE");
    write_text_file(home / ".aws/config",
                    "[default]\ncredential_process = " + helper +
                        "\naws_access_key_id = AKCONFIG\naws_secret_access_key = s\n");
    const S3Settings settings = resolve_s3_settings();
    EXPECT_EQ(settings.credentials.access_key_id, "AKPROC");
    EXPECT_EQ(settings.credential_source, "credential_process of AWS profile \"default\"");

    write_text_file(home / ".aws/credentials",
                    "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n");
    EXPECT_EQ(resolve_s3_settings().credentials.access_key_id, "AKFILE");
}

}  // namespace
}  // namespace velmora::platform::aws
