#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/aws/aws_credentials.hpp"
#include "platform/aws/aws_profile.hpp"
#include "platform/aws/aws_sts.hpp"

namespace velmora::platform::aws {

struct ResolvedCredentials {
    AwsCredentials credentials;
    std::string source;  // e.g. "environment variables", "credential_process of profile \"x\""
};

// The settings a walk of the credential chain uses, resolved before it starts.
struct ChainSettings {
    std::string region;     // of the regional STS endpoint
    bool use_fips = false;  // of the STS endpoint
    std::string ca_bundle;  // for STS and the container endpoint; empty: the system's CA store
};

// What a walk of the credential chain works with, and the sources it has tried.
struct AwsChain {
    const AwsSharedFiles& files;
    AwsProfile profile;  // the selected profile
    const ChainSettings& settings;
    std::vector<std::string> tried;
};

// AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN); nullopt when
// neither is set, Failure ("S3") when only one is.
std::optional<AwsCredentials> environment_credentials();

// Static keys of one section (aws_access_key_id, aws_secret_access_key,
// aws_session_token); nullopt when it has neither key, Failure when only one.
std::optional<AwsCredentials> static_keys(const IniSection& section, const std::string& where);

// Credentials of `profile`: assume-role (role_arn with source_profile or
// credential_source), SSO refused, static keys of the credentials file,
// credential_process, static keys of the config file. nullopt when it has none
// of these; Failure ("S3") when one is configured but fails.
std::optional<ResolvedCredentials> profile_credentials(const AwsChain& chain,
                                                       const AwsProfile& profile, int depth);

// STS endpoint for the selected profile: AWS_ENDPOINT_URL_STS and the other
// configured endpoints, else the regional one.
StsEndpoint sts_endpoint(const AwsChain& chain);

// The instance metadata endpoint from the environment or the profile.
std::string ec2_metadata_endpoint(const AwsProfile& profile);

}  // namespace velmora::platform::aws
