/*
 * Finds AWS credentials by trying sources in a fixed order and returning the first that yields
 * any, together with a text naming it. Each source that yields nothing leaves its reason in
 * chain.tried, which becomes the final failure message. Nothing here catches exceptions, so a
 * source that throws ends the walk and later sources are not tried.
 */
#include "platform/aws/aws_credential_chain.hpp"

#include "platform/aws/aws_ini.hpp"
#include "platform/aws/aws_metadata.hpp"
#include "platform/aws/aws_process.hpp"
#include "platform/aws/aws_sts.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace velmora::platform::aws {
namespace {

std::optional<ResolvedCredentials> web_identity_credentials(const AwsChain& chain) {
    const AwsProfile& profile = chain.profile;
    const auto token_file =
        aws_setting(profile, "AWS_WEB_IDENTITY_TOKEN_FILE", "web_identity_token_file");
    const auto role_arn = aws_setting(profile, "AWS_ROLE_ARN", "role_arn");
    // Both the token file and the role are needed. A profile with only a role_arn is left to the
    // profile step that follows.
    if (!token_file || !role_arn) {
        return std::nullopt;
    }
    // Only the end is trimmed, so a final newline in the file does not become part of the token.
    const std::string token =
        trim_end(read_aws_token_file(*token_file, "The web identity token file"), LINE_BLANKS);
    const std::string session = aws_setting(profile, "AWS_ROLE_SESSION_NAME", "role_session_name")
                                    .value_or(default_role_session_name());
    return ResolvedCredentials{
        sts_assume_role_with_web_identity(sts_endpoint(chain), *role_arn, session, token),
        "web identity token " + *token_file + " for " + *role_arn};
}

// Tries the container endpoint, then EC2 instance metadata. It records its own reasons in
// chain.tried, so the caller adds none after it.
std::optional<ResolvedCredentials> metadata_credentials(AwsChain& chain) {
    if (auto found = container_credentials(chain.settings.ca_bundle)) {
        return ResolvedCredentials{*found, "container credentials endpoint"};
    }
    chain.tried.push_back("container credentials (not configured)");
    // Only the word "true", in any case, disables the lookup; a value such as "1" does not.
    if (to_lower(aws_env("AWS_EC2_METADATA_DISABLED").value_or("")) == "true") {
        chain.tried.push_back("EC2 instance metadata (disabled by AWS_EC2_METADATA_DISABLED)");
        return std::nullopt;
    }
    const ImdsResult imds = imds_credentials(ec2_metadata_endpoint(chain.profile));
    if (imds.credentials) {
        return ResolvedCredentials{*imds.credentials, "EC2 instance metadata"};
    }
    // why_not carries the reason the lookup gave, so the final message can tell one empty answer
    // from another.
    chain.tried.push_back("EC2 instance metadata (" + imds.why_not + ")");
    return std::nullopt;
}

// Puts ", " before every part but the first: "a" and "b" give "a, b", and an empty list gives "".
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

}  // namespace

ResolvedCredentials resolve_aws_credentials(const AwsSharedFiles& files,
                                            const ChainSettings& settings) {
    AwsChain chain{files, aws_profile(files, files.profile_name), settings, {}};
    if (auto found = environment_credentials()) {
        return {*found, "environment variables"};
    }
    // A reason is added only once its source has come up empty, so the list keeps the order of the
    // attempts.
    chain.tried.push_back("environment variables (not set)");
    if (auto found = web_identity_credentials(chain)) {
        return *found;
    }
    chain.tried.push_back("web identity (not configured)");
    if (auto found = profile_credentials(chain, chain.profile, 0)) {
        return *found;
    }
    chain.tried.push_back("profile \"" + files.profile_name + "\" of " + files.credentials_path +
                          " and " + files.config_path + " (no credentials)");
    if (auto found = metadata_credentials(chain)) {
        return *found;
    }
    throw Failure(FailureKind::S3, "no credentials found; tried " + joined(chain.tried) +
                                       ". Cron passes no AWS_* variable of a login shell: put "
                                       "the keys in /root/.aws/credentials (mode 0600)");
}

}  // namespace velmora::platform::aws
