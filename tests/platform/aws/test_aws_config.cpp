// Resolution of credentials, region, endpoint and client settings from the
// environment and the shared files, over real files in a temporary HOME.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/aws/aws_config.hpp"
#include "platform/aws/aws_ini.hpp"
#include "platform/aws/aws_profile.hpp"
#include "platform/failure.hpp"
#include "support/aws_test_support.hpp"

namespace velmora::platform::aws {
namespace {

using namespace velmora::testing_support;
using Env = std::map<std::string, std::string>;

// A temporary HOME whose ~/.aws files hold `config` and `credentials` (none when empty).
struct Fixture {
    // Declared before env, which is built from its path. Destruction runs the other way round, so
    // env goes while the directory still exists.
    TempDir home;
    AwsEnvGuard env{home.path()};
    // The variables are set last, once the files are in place. The .aws directory is made even
    // when both texts are empty, so such a case has the directory but neither file.
    Fixture(const Env& variables, const std::string& config, const std::string& credentials) {
        std::filesystem::create_directories(home / ".aws");
        if (!config.empty()) {
            write_text_file(home / ".aws/config", config);
        }
        if (!credentials.empty()) {
            write_text_file(home / ".aws/credentials", credentials);
        }
        Env expanded;
        for (const auto& [name, value] : variables) {
            // A table entry cannot know the temporary path, so it writes HOME/ in its place:
            // "HOME/elsewhere/cfg" loses its first five characters and becomes elsewhere/cfg under
            // this home. The prefix counts at the start of a value only, and other values,
            // "~/keys" among them, pass unchanged.
            expanded[name] = value.rfind("HOME/", 0) == 0 ? home / value.substr(5) : value;
        }
        env.set(expanded);
    }
};

// Only dev has a session token, so mixing up the two profiles shows in the token as well as in the
// key id.
const char* const CREDS_DEFAULT_AND_DEV =
    "[default]\naws_access_key_id = AKDEFAULT\naws_secret_access_key = s1\n"
    "[dev]\naws_access_key_id = AKDEV\naws_secret_access_key = s2\naws_session_token = tok\n";

// What resolution gives for one environment and pair of files; unnamed fields
// keep their defaults, those of a client with nothing configured.
struct ResolutionCase {
    // Also the test's name in the suite, so it must be unique and made of letters, digits and
    // underscores. The table uses designated initialisers, which have to follow the order of these
    // fields: moving a field here means moving it in each case that names it.
    const char* name;
    Env env = {};
    std::string config = {};
    std::string credentials = {};
    // Has no default here because each case names the key it expects. The keys differ from source
    // to source, AKENV, AKDEFAULT, AKDEV, AKCONFIG and AKMOVED, so the id alone tells which source
    // won.
    std::string key_id;
    std::string session_token = {};
    std::string region = "us-east-1";
    // Tells a chosen region from the fallback: with no region in the environment or the profile,
    // the region is still us-east-1 but this stays false.
    bool region_configured = false;
    std::string endpoint = {};
    // A configured endpoint turns this on unless the profile asks for virtual addressing. The
    // profile can also turn it on for the standard endpoint with addressing_style = path.
    bool path_style = false;
};

class Resolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(Resolution, PicksTheWinningSource) {
    const ResolutionCase& c = GetParam();
    Fixture fixture(c.env, c.config, c.credentials);
    // Takes no arguments: all input comes through the process environment and the files it leads
    // to, so the fixture has to be alive during the call.
    const S3Settings settings = resolve_s3_settings();
    EXPECT_EQ(settings.credentials.access_key_id, c.key_id);
    EXPECT_EQ(settings.credentials.session_token, c.session_token);
    EXPECT_EQ(settings.region, c.region);
    EXPECT_EQ(settings.region_configured, c.region_configured);
    EXPECT_EQ(settings.endpoint, c.endpoint);
    EXPECT_EQ(settings.path_style, c.path_style);
}

// Holds no session token on purpose. In env_keys_beat_a_named_profile the selected profile dev has
// one, and the empty token expected there shows that credentials are taken from one source as a
// set, not field by field.
const Env ENV_KEYS = {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "senv"}};

// base is taken by value, so ENV_KEYS stays as it is for the next case. Where both maps hold a
// name, the value from more wins.
Env with(Env base, const Env& more) {
    for (const auto& [name, value] : more) {
        base[name] = value;
    }
    return base;
}

// Most cases also configure a losing source with a different value, so a wrong order of precedence
// shows in the result. In files_moved_by_variables the credentials variable points at .aws/config,
// the file the fixture writes, and the config variable at a file that does not exist: AKMOVED is
// found and the absent file is no error. In services_section_beats_profile_endpoint the endpoint
// under sts comes first and must be passed over for the one under s3. Case does not matter in
// "TRUE".
INSTANTIATE_TEST_SUITE_P(
    EnvironmentAndFiles, Resolution,
    ::testing::Values(
        ResolutionCase{.name = "env_keys_with_token_beat_files",
                       .env = with(ENV_KEYS, {{"AWS_SESSION_TOKEN", "envtok"}}),
                       .credentials = CREDS_DEFAULT_AND_DEV,
                       .key_id = "AKENV",
                       .session_token = "envtok"},
        ResolutionCase{.name = "env_keys_beat_a_named_profile",
                       .env = with(ENV_KEYS, {{"AWS_PROFILE", "dev"}}),
                       .credentials = CREDS_DEFAULT_AND_DEV,
                       .key_id = "AKENV"},
        ResolutionCase{.name = "default_profile_of_the_credentials_file",
                       .credentials = CREDS_DEFAULT_AND_DEV,
                       .key_id = "AKDEFAULT"},
        ResolutionCase{.name = "aws_profile_selects",
                       .env = {{"AWS_PROFILE", "dev"}},
                       .credentials = CREDS_DEFAULT_AND_DEV,
                       .key_id = "AKDEV",
                       .session_token = "tok"},
        ResolutionCase{.name = "aws_profile_beats_aws_default_profile",
                       .env = {{"AWS_PROFILE", "dev"}, {"AWS_DEFAULT_PROFILE", "default"}},
                       .credentials = CREDS_DEFAULT_AND_DEV,
                       .key_id = "AKDEV",
                       .session_token = "tok"},
        ResolutionCase{.name = "aws_default_profile_selects",
                       .env = {{"AWS_DEFAULT_PROFILE", "dev"}},
                       .credentials = CREDS_DEFAULT_AND_DEV,
                       .key_id = "AKDEV",
                       .session_token = "tok"},
        ResolutionCase{
            .name = "config_file_keys_and_region",
            .env = {{"AWS_PROFILE", "ops"}},
            .config = "[default]\nregion = eu-west-1\n[profile ops]\nregion = ap-south-1\n"
                      "aws_access_key_id = AKCONFIG\naws_secret_access_key = sc\n",
            .key_id = "AKCONFIG",
            .region = "ap-south-1",
            .region_configured = true},
        ResolutionCase{
            .name = "credentials_file_key_beats_config_file_key",
            .config = "[default]\naws_access_key_id = AKCONFIG\naws_secret_access_key = sc\n",
            .credentials = CREDS_DEFAULT_AND_DEV,
            .key_id = "AKDEFAULT"},
        ResolutionCase{.name = "config_file_section_without_profile_prefix_is_no_profile",
                       .env = {{"AWS_PROFILE", "dev"}},
                       .config = "[dev]\nregion = eu-north-1\n[profile dev]\nregion = eu-west-3\n",
                       .credentials = CREDS_DEFAULT_AND_DEV,
                       .key_id = "AKDEV",
                       .session_token = "tok",
                       .region = "eu-west-3",
                       .region_configured = true},
        ResolutionCase{
            .name = "files_moved_by_variables",
            .env = {{"AWS_CONFIG_FILE", "HOME/elsewhere/cfg"},
                    {"AWS_SHARED_CREDENTIALS_FILE", "HOME/.aws/config"}},
            .config = "[default]\naws_access_key_id = AKMOVED\naws_secret_access_key = s\n",
            .key_id = "AKMOVED"},
        ResolutionCase{.name = "aws_region_beats_default_region_and_profile",
                       .env = with(ENV_KEYS, {{"AWS_REGION", "eu-central-1"},
                                              {"AWS_DEFAULT_REGION", "us-west-2"}}),
                       .config = "[default]\nregion = sa-east-1\n",
                       .key_id = "AKENV",
                       .region = "eu-central-1",
                       .region_configured = true},
        ResolutionCase{.name = "default_region_beats_profile",
                       .env = with(ENV_KEYS, {{"AWS_DEFAULT_REGION", "us-west-2"}}),
                       .config = "[default]\nregion = sa-east-1\n",
                       .key_id = "AKENV",
                       .region = "us-west-2",
                       .region_configured = true},
        ResolutionCase{.name = "endpoint_s3_variable_beats_generic_and_is_path_style",
                       .env = with(ENV_KEYS, {{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9000/"},
                                              {"AWS_ENDPOINT_URL", "http://127.0.0.2:9000"}}),
                       .config = "[default]\nendpoint_url = http://127.0.0.3\n",
                       .key_id = "AKENV",
                       .endpoint = "http://127.0.0.1:9000",
                       .path_style = true},
        ResolutionCase{.name = "generic_endpoint_variable",
                       .env = with(ENV_KEYS, {{"AWS_ENDPOINT_URL", "https://minio.example:9443"}}),
                       .key_id = "AKENV",
                       .endpoint = "https://minio.example:9443",
                       .path_style = true},
        ResolutionCase{.name = "services_section_beats_profile_endpoint",
                       .env = ENV_KEYS,
                       .config = "[default]\nservices = local\nendpoint_url = http://127.0.0.3\n"
                                 "[services local]\nsts =\n  endpoint_url = http://127.0.0.9\n"
                                 "s3 =\n  endpoint_url = http://127.0.0.4:8000\n",
                       .key_id = "AKENV",
                       .endpoint = "http://127.0.0.4:8000",
                       .path_style = true},
        ResolutionCase{.name = "profile_endpoint_with_virtual_addressing",
                       .env = ENV_KEYS,
                       .config = "[default]\nendpoint_url = https://s3.internal\ns3 =\n"
                                 "    addressing_style = virtual\n",
                       .key_id = "AKENV",
                       .endpoint = "https://s3.internal"},
        ResolutionCase{.name = "path_addressing_on_the_standard_endpoint",
                       .env = ENV_KEYS,
                       .config = "[default]\ns3 =\n  addressing_style = path\n",
                       .key_id = "AKENV",
                       .path_style = true},
        ResolutionCase{.name = "ignore_configured_endpoints",
                       .env = with(ENV_KEYS, {{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9000"},
                                              {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}}),
                       .config = "[default]\nendpoint_url = http://127.0.0.3\n",
                       .key_id = "AKENV"}),
    [](const auto& info) { return std::string(info.param.name); });

// Precedence works per setting: the variable's true beats the profile's false for FIPS, and 7
// attempts beat 2, while dual-stack has no variable here and still comes from the profile.
// "Adaptive" and "WHEN_REQUIRED" also show that letter case is ignored.
TEST(ClientSettings, FlagsFromEnvironmentBeatProfile) {
    Fixture fixture(with(ENV_KEYS, {{"AWS_USE_FIPS_ENDPOINT", "true"},
                                    {"AWS_MAX_ATTEMPTS", "7"},
                                    {"AWS_RETRY_MODE", "Adaptive"},
                                    {"AWS_CA_BUNDLE", "/etc/ca.pem"},
                                    {"AWS_RESPONSE_CHECKSUM_VALIDATION", "WHEN_REQUIRED"}}),
                    "[default]\nuse_fips_endpoint = false\nuse_dualstack_endpoint = true\n"
                    "max_attempts = 2\nca_bundle = /profile/ca.pem\nretry_mode = standard\n",
                    "");
    const S3Settings settings = resolve_s3_settings();
    EXPECT_EQ(settings.retry_mode, RetryMode::Adaptive);
    // An ASSERT, because the next line dereferences the pointer. The retry object has to carry the
    // same mode as the plain field beside it.
    ASSERT_NE(settings.retry, nullptr);
    EXPECT_EQ(settings.retry->mode(), RetryMode::Adaptive);
    EXPECT_TRUE(settings.use_fips);
    EXPECT_TRUE(settings.use_dualstack);
    EXPECT_EQ(settings.max_attempts, 7);
    EXPECT_EQ(settings.ca_bundle, "/etc/ca.pem");
    // when_required switches checking of response checksums off; the default, tested below, is on.
    EXPECT_FALSE(settings.validate_checksums);
}

// Covers the two lower levels of precedence: the built-in defaults first, then a profile with no
// variable against it. The inner block ends the first fixture before the second is built, so their
// homes and environments never overlap.
TEST(ClientSettings, DefaultsAndProfileValues) {
    {
        Fixture fixture(ENV_KEYS, "", "");
        const S3Settings settings = resolve_s3_settings();
        EXPECT_FALSE(settings.use_fips || settings.use_dualstack);
        EXPECT_EQ(settings.max_attempts, 3);
        EXPECT_EQ(settings.retry_mode, RetryMode::Legacy);
        EXPECT_TRUE(settings.validate_checksums);
        EXPECT_EQ(settings.ca_bundle, "");
        // Credentials carry a text that names their origin; here it is the environment, as there
        // are no files.
        EXPECT_EQ(settings.credential_source, "environment variables");
    }
    // The keys still come from the environment while the settings come from the default profile,
    // so the profile is read even when it supplies no credentials.
    Fixture fixture(ENV_KEYS,
                    "[default]\nmax_attempts = 5\nca_bundle = /profile/ca.pem\n"
                    "response_checksum_validation = when_required\nretry_mode = standard\n",
                    "");
    const S3Settings settings = resolve_s3_settings();
    EXPECT_EQ(settings.max_attempts, 5);
    EXPECT_EQ(settings.retry_mode, RetryMode::Standard);
    EXPECT_EQ(settings.ca_bundle, "/profile/ca.pem");
    EXPECT_FALSE(settings.validate_checksums);
}

// The cases below fill these fields by position. Three of them are strings in a row, so swapping
// config and credentials would compile and test something else.
struct BrokenCase {
    const char* name;
    Env env;
    std::string config;
    std::string credentials;
    // A part of the message, not the whole, so the wording around it may change.
    std::string expected_text;
};

// Adds nothing to the gtest base; it ties the test body to its parameter type and its own table.
class Broken : public ::testing::TestWithParam<BrokenCase> {};

// Each configuration is refused with a text that points at the fault and holds
// no secret.
TEST_P(Broken, FailsWithAClearText) {
    const BrokenCase& c = GetParam();
    Fixture fixture(c.env, c.config, c.credentials);
    // Caught by hand rather than with EXPECT_THROW, because both the kind and the text are
    // checked. FAIL returns from the test, and an exception of another type passes this handler
    // and is reported by gtest as a failure.
    try {
        resolve_s3_settings();
        FAIL() << "resolved";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), FailureKind::S3);
        EXPECT_NE(std::string(failure.what()).find(c.expected_text), std::string::npos)
            << failure.what();
        // Bites in the cases that plant "s3cr3t" in a file or variable; a new case about a secret
        // should use the same word, or this check proves nothing for it.
        EXPECT_EQ(std::string(failure.what()).find("s3cr3t"), std::string::npos) << failure.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, Broken,
    ::testing::Values(
        BrokenCase{"env_key_without_secret",
                   {{"AWS_ACCESS_KEY_ID", "AK"}},
                   "",
                   "",
                   "AWS_SECRET_ACCESS_KEY is not set"},
        BrokenCase{"profile_key_without_id",
                   {},
                   "",
                   "[default]\naws_secret_access_key = s3cr3t\n",
                   "aws_access_key_id is missing"},
        BrokenCase{"named_profile_missing",
                   {{"AWS_PROFILE", "nope"}},
                   "",
                   CREDS_DEFAULT_AND_DEV,
                   "The AWS profile \"nope\" is in neither"},
        BrokenCase{
            "sso_profile",
            {{"AWS_PROFILE", "corp"}},
            "[profile corp]\nsso_session = corp\nsso_account_id = 1\n[sso-session corp]\n"
            "sso_start_url = https://corp.example/start\n",
            "",
            "AWS profile \"corp\" uses AWS SSO (IAM Identity Center), which is not supported"},
        BrokenCase{"line_that_is_no_key",
                   {},
                   "",
                   "[default]\naws_access_key_id AKs3cr3t\n",
                   "line 2: neither a [section] nor a key = value line"},
        BrokenCase{"secret_pasted_twice",
                   {},
                   "",
                   "[default]\naws_access_key_id = AK\naws_secret_access_key = x\n"
                   "s3cr3t=\ns3cr3t=\n",
                   "line 5: its key was already set on line 4 of the same section"},
        BrokenCase{"duplicate_section",
                   {},
                   "[default]\nregion = a\n[default]\nregion = b\n",
                   "",
                   "section [default] appears twice"},
        BrokenCase{"region_that_is_no_label", with(ENV_KEYS, {{"AWS_REGION", "evil.com/x"}}), "",
                   "", "not a valid region name"},
        BrokenCase{"endpoint_with_a_path", with(ENV_KEYS, {{"AWS_ENDPOINT_URL", "http://h/x"}}), "",
                   "", "is not of the form http(s)://host[:port]"},
        BrokenCase{"endpoint_with_a_password",
                   with(ENV_KEYS, {{"AWS_ENDPOINT_URL", "http://me:s3cr3t@h"}}), "", "",
                   "\"(with user information)\" is not of the form"},
        BrokenCase{"endpoint_ftp", with(ENV_KEYS, {{"AWS_ENDPOINT_URL", "ftp://h"}}), "", "",
                   "is not of the form"},
        BrokenCase{"max_attempts_zero", with(ENV_KEYS, {{"AWS_MAX_ATTEMPTS", "0"}}), "", "",
                   "max_attempts \"0\" is not a whole number of at least 1"},
        BrokenCase{"retry_mode_unknown", with(ENV_KEYS, {{"AWS_RETRY_MODE", "eager"}}), "", "",
                   "retry_mode \"eager\" is none of legacy, standard, adaptive"},
        BrokenCase{"checksum_mode_unknown",
                   with(ENV_KEYS, {{"AWS_RESPONSE_CHECKSUM_VALIDATION", "sometimes"}}), "", "",
                   "neither when_supported nor when_required"},
        BrokenCase{
            "nothing_anywhere", {}, "", "", "no credentials found; tried environment variables"}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected path is looked up for the effective user, so the test holds for whichever account
// runs it, provided that account has a passwd entry.
TEST(HomeDirectory, WithoutHomeComesFromThePasswdEntry) {
    TempDir home;
    AwsEnvGuard env(home.path());
    env.set({{"HOME", ""}});
    const passwd* entry = ::getpwuid(::geteuid());
    // getpwuid returns null for a user id without an entry, as can happen in a container; the test
    // then stops here instead of reading through the null pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(aws_home_directory(), entry->pw_dir);
}

// A shell would normally expand the tilde, but a value read from the environment still holds it,
// so resolution has to do so itself. The fixture leaves "~/keys" alone because it does not start
// with HOME/.
TEST(HomeDirectory, TildeInFileVariablesMeansHome) {
    Fixture fixture({{"AWS_SHARED_CREDENTIALS_FILE", "~/keys"}}, "", "");
    // Written after the fixture is built, since the path is known only then; that is early enough
    // because the file is read during the call below.
    write_text_file(fixture.home / "keys",
                    "[default]\naws_access_key_id = AKTILDE\naws_secret_access_key = s\n");
    // No other credentials are configured, so AKTILDE can only come from the expanded path.
    EXPECT_EQ(resolve_s3_settings().credentials.access_key_id, "AKTILDE");
}

}  // namespace
}  // namespace velmora::platform::aws
