// The STS calls of web identity and assume-role profiles against a loopback STS:
// what they send, how they are signed, and how STS's refusals read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/aws/aws_config.hpp"
#include "platform/failure.hpp"
#include "support/aws_test_support.hpp"

namespace velmora::platform::aws {
namespace {

using namespace testing_support;
using Requests = std::vector<std::string>;

// Resolves credentials through STS against a loopback server and checks the exact form body, the
// signing headers and the error texts. Web identity calls send a token read from a file and carry
// no signature, while assume-role calls are signed with keys from another profile, an earlier role
// or instance metadata. Each test writes profiles into a temporary home, selects one through the
// environment where needed, calls resolve_s3_settings and inspects the logged requests. Signed
// tests use routes that verify the signature, so a successful lookup also proves that the right
// secret was used.
const char* const ROLE = "arn:aws:iam::123456789012:role/path/device+role";

TEST(WebIdentity, EnvironmentRoleBeatsProfileKeys) {
    AwsFakeServer server;
    server.set_routes(every_source_routes());
    AwsChainDevice device(server);
    // These keys would be enough by themselves, so getting ASIASTS below shows that the web
    // identity in the environment comes first.
    write_text_file(device.home / ".aws/credentials",
                    "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n");
    device.env.set({{"AWS_WEB_IDENTITY_TOKEN_FILE", device.home / "web-token"},
                    {"AWS_ROLE_ARN", ROLE},
                    {"AWS_ROLE_SESSION_NAME", "device 7"}});
    const S3Settings settings = resolve_s3_settings();
    EXPECT_EQ(settings.credentials.access_key_id, "ASIASTS");
    EXPECT_EQ(settings.credentials.session_token, "t0ken");
    EXPECT_EQ(settings.credentials.expiration, "2999-01-01T00:00:00Z");
    ASSERT_EQ(server.requests(), Requests{"POST /"});
    // The whole body is compared, so parameter order and encoding both count. A space must become
    // %20 and the "+" of the role name %2B, because a bare "+" in a form body is read as a space.
    EXPECT_EQ(server.request_body(0),
              "Action=AssumeRoleWithWebIdentity&Version=2011-06-15"
              "&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fpath%2Fdevice%2Brole"
              "&RoleSessionName=device%207&WebIdentityToken=eyJ.web.token");
    // This call is not signed: the web token itself proves who is asking.
    EXPECT_EQ(server.request_header(0, "authorization"), "");
}

TEST(WebIdentity, ProfileKeysAndStsErrors) {
    AwsFakeServer server;
    server.set_routes(every_source_routes());
    AwsChainDevice device(server);
    // The role and the token file now come from the profile instead of the environment. No session
    // name is given, so one is generated, and only its fixed start is checked.
    write_text_file(device.home / ".aws/config",
                    "[default]\nrole_arn = " + std::string(ROLE) +
                        "\nweb_identity_token_file = " + (device.home / "web-token") + "\n");
    EXPECT_EQ(resolve_s3_settings().credentials.access_key_id, "ASIASTS");
    EXPECT_NE(server.request_body(0).find("&RoleSessionName=velmora-installer-"),
              std::string::npos);

    // The error document declares an XML namespace, and its Code and Message must still be found,
    // as both end up in the failure text after the HTTP status.
    server.set_routes(
        R"({"POST /": {"status": 400, "body": "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>Incorrect token audience</Message></Error></ErrorResponse>"}})");
    try {
        resolve_s3_settings();
        FAIL() << "resolved";
    } catch (const Failure& failure) {
        const std::string text = failure.what();
        EXPECT_EQ(text, "STS AssumeRoleWithWebIdentity for " + std::string(ROLE) +
                            " failed: HTTP 400 InvalidIdentityToken: Incorrect token audience");
    }
}

// Both arguments are pasted in without XML escaping. The session token is fixed, so a later call
// signed with this answer can be recognised by role-t0ken.
std::string assume_role_answer(const std::string& key_id, const std::string& secret) {
    return "<AssumeRoleResponse "
           "xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
           "<Credentials><AccessKeyId>" +
           key_id + "</AccessKeyId><SecretAccessKey>" + secret +
           "</SecretAccessKey><SessionToken>role-t0ken</SessionToken><Expiration>"
           "2999-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult></"
           "AssumeRoleResponse>";
}

// STS that checks every signature with botocore against the given secrets.
std::string signed_sts_routes(const std::string& secrets_json) {
    // These keys differ from those of the profile and of the assumed role, so a signature or
    // session token shows which source it came from.
    const std::string imds_creds =
        R"({"AccessKeyId": "AKIMDS", "SecretAccessKey": "imdss3cr3t", "Token": "imds-t0ken"})";
    // secrets_json is a JSON list, and a request signed with one of its secrets is accepted. A
    // signature that fits none gets HTTP 403 SignatureDoesNotMatch, which the wrongkey profile
    // relies on. The instance's role is named r, so the credentials path ends in /r.
    return R"({"POST /": {"sigv4_secret": )" + secrets_json + R"(, "body": )" +
           json_quote(assume_role_answer("ASIAROLE", "roles3cr3t")) +
           R"(}, "PUT /latest/api/token": {"body": "tok"},)"
           R"( "GET /latest/meta-data/iam/security-credentials/": {"body": "r"},)"
           R"( "GET /latest/meta-data/iam/security-credentials/r": {"body": )" +
           json_quote(imds_creds) + "}}";
}

// The credentials file names the section plainly, while the config file writes "profile" before
// the name; source_profile = base finds it here. It has no role of its own, so a chain of roles
// ends at it.
const char* const BASE_KEYS =
    "[base]\naws_access_key_id = AKBASE\naws_secret_access_key = bases3cr3t\n";

TEST(AssumeRole, SourceProfileKeysSignTheCall) {
    AwsFakeServer server;
    server.set_routes(signed_sts_routes(R"(["bases3cr3t"])"));
    AwsChainDevice device(server);
    write_text_file(device.home / ".aws/credentials", BASE_KEYS);
    write_text_file(device.home / ".aws/config",
                    "[profile deploy]\nregion = eu-west-1\nrole_arn = " + std::string(ROLE) +
                        "\nsource_profile = base\nexternal_id = ext 1\nrole_session_name = inst\n"
                        "duration_seconds = 900\n");
    device.env.set({{"AWS_PROFILE", "deploy"}});
    const S3Settings settings = resolve_s3_settings();
    EXPECT_EQ(settings.credentials.access_key_id, "ASIAROLE");
    EXPECT_EQ(settings.credentials.session_token, "role-t0ken");
    EXPECT_EQ(settings.credential_source,
              "role " + std::string(ROLE) + " assumed through AWS profile \"deploy\"");
    ASSERT_EQ(server.requests(), Requests{"POST /"});
    // The optional profile keys become ExternalId and DurationSeconds, and the space in "ext 1" is
    // encoded as %20.
    EXPECT_EQ(server.request_body(0),
              "Action=AssumeRole&Version=2011-06-15"
              "&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fpath%2Fdevice%2Brole"
              "&RoleSessionName=inst&ExternalId=ext%201&DurationSeconds=900");
    // The key that signs is that of base, while the region in the signing scope is the one set in
    // deploy.
    EXPECT_NE(server.request_header(0, "authorization").find("Credential=AKBASE/"),
              std::string::npos);
    EXPECT_NE(server.request_header(0, "authorization").find("/eu-west-1/sts/aws4_request"),
              std::string::npos);
}

TEST(AssumeRole, ChainedRolesAndInstanceMetadataSource) {
    AwsFakeServer server;
    // Three secrets, because three different keys sign in this test: base for the role of middle,
    // the assumed role for that of top, and the instance's keys for that of ec2.
    server.set_routes(signed_sts_routes(R"(["bases3cr3t", "roles3cr3t", "imdss3cr3t"])"));
    AwsChainDevice device(server);
    write_text_file(device.home / ".aws/credentials", BASE_KEYS);
    write_text_file(device.home / ".aws/config",
                    "[profile middle]\nrole_arn = arn:aws:iam::1:role/m\nsource_profile = base\n"
                    "[profile top]\nrole_arn = arn:aws:iam::1:role/t\nsource_profile = middle\n"
                    "[profile ec2]\nrole_arn = arn:aws:iam::1:role/e\n"
                    "credential_source = Ec2InstanceMetadata\n");
    device.env.set({{"AWS_PROFILE", "top"}});
    EXPECT_EQ(resolve_s3_settings().credentials.access_key_id, "ASIAROLE");
    ASSERT_EQ(server.requests(), (Requests{"POST /", "POST /"}));
    // base signs the first call, for middle; the keys it returns sign the second, for top. Those
    // keys are temporary, so their session token has to travel with the request.
    EXPECT_NE(server.request_header(1, "authorization").find("Credential=ASIAROLE/"),
              std::string::npos);
    EXPECT_EQ(server.request_header(1, "x-amz-security-token"), "role-t0ken");

    device.env.set({{"AWS_PROFILE", "ec2"}});
    EXPECT_EQ(resolve_s3_settings().credentials.access_key_id, "ASIAROLE");
    EXPECT_EQ(server.requests().back(), "POST /");
    // Index 5 counts from the start of the test: 0 and 1 are the two chained STS calls, 2 to 4 the
    // metadata token, role name and credentials, and 5 the STS call signed with them.
    EXPECT_EQ(server.request_header(5, "x-amz-security-token"), "imds-t0ken");
}

TEST(AssumeRole, BrokenProfilesFailClearly) {
    AwsFakeServer server;
    // No key in the profiles matches this secret, so a call that does reach STS is refused.
    // wrongkey needs that; the other profiles are expected to fail on their own contents.
    server.set_routes(signed_sts_routes(R"(["not-the-key"])"));
    AwsChainDevice device(server);
    write_text_file(device.home / ".aws/credentials", BASE_KEYS);
    write_text_file(
        device.home / ".aws/config",
        "[profile wrongkey]\nrole_arn = arn:aws:iam::1:role/w\nsource_profile = base\n"
        "[profile both]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = base\n"
        "credential_source = Environment\n"
        "[profile loop1]\nrole_arn = arn:aws:iam::1:role/l\nsource_profile = loop2\n"
        "[profile loop2]\nrole_arn = arn:aws:iam::1:role/l\nsource_profile = loop1\n"
        "[profile mfa]\nrole_arn = arn:aws:iam::1:role/m\nsource_profile = base\n"
        "mfa_serial = arn:aws:iam::1:mfa/x\n"
        "[profile orphan]\nrole_arn = arn:aws:iam::1:role/o\nsource_profile = gone\n"
        "[profile odd]\nrole_arn = arn:aws:iam::1:role/o\ncredential_source = Laptop\n");
    const std::pair<const char*, std::string> cases[] = {
        {"wrongkey",
         "STS AssumeRole for arn:aws:iam::1:role/w failed: HTTP 403 SignatureDoesNotMatch"},
        {"both", "has both source_profile and credential_source"},
        {"loop1", "chain that is too long or circular"},
        {"mfa", "needs an MFA code"},
        {"orphan", "The source_profile \"gone\" of AWS profile \"orphan\" does not exist"},
        {"odd", "is none of Environment, Ec2InstanceMetadata, EcsContainer"},
    };
    // One device serves all cases and only AWS_PROFILE changes. ADD_FAILURE, unlike FAIL, does not
    // leave the test, so the remaining profiles are still tried.
    for (const auto& [profile, expected] : cases) {
        device.env.set({{"AWS_PROFILE", profile}});
        try {
            resolve_s3_settings();
            ADD_FAILURE() << profile << " resolved";
        } catch (const Failure& failure) {
            const std::string text = failure.what();
            EXPECT_NE(text.find(expected), std::string::npos) << profile << ": " << text;
            // The secrets set up here all contain s3cr3t, so this one search covers each of them.
            EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace velmora::platform::aws
