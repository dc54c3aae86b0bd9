/*
 * Turns an AWS profile into usable credentials, trying its possible sources in a fixed order.
 * profile_credentials is the centre: it assumes a role, reads static keys or runs a
 * credential_process, and returns nullopt when the profile offers none of these. Assuming a role
 * needs credentials first, which come from a named source or from another profile, and the latter
 * leads back into profile_credentials one level deeper. The depth passed along bounds this
 * recursion. Settings, files and the selected profile travel in the AwsChain, which is only read
 * here.
 */
#include "platform/aws/aws_profile_credentials.hpp"

#include "platform/aws/aws_credential_json.hpp"
#include "platform/aws/aws_metadata.hpp"
#include "platform/aws/aws_process.hpp"
#include "platform/aws/aws_syntax.hpp"
#include "platform/failure.hpp"
#include "platform/outside_text.hpp"

namespace velmora::platform::aws {
namespace {

// Source profiles may themselves assume roles; a cycle ends here.
constexpr int MAX_ROLE_CHAIN = 5;

// Names come from files or the environment, so they pass through outside_text with a limit of 64
// before they appear in a message.
std::string quoted(const std::string& name) {
    return "\"" + outside_text(name, 64) + "\"";
}

AwsCredentials from_credential_source(const AwsChain& chain, const AwsProfile& profile,
                                      const std::string& source) {
    const std::string where =
        "credential_source " + outside_text(source, 64) + " of AWS profile " + quoted(profile.name);
    std::optional<AwsCredentials> found;
    if (source == "Environment") {
        found = environment_credentials();
    } else if (source == "EcsContainer") {
        found = container_credentials(chain.settings.ca_bundle);
    } else if (source == "Ec2InstanceMetadata") {
        // The metadata endpoint is taken from the profile that has the credential_source, which in
        // a chain need not be the selected one.
        const ImdsResult imds = imds_credentials(ec2_metadata_endpoint(profile));
        if (!imds.credentials) {
            throw Failure(FailureKind::S3,
                          "The " + where + " gave no credentials: " + imds.why_not);
        }
        found = imds.credentials;
    } else {
        throw Failure(
            FailureKind::S3,
            "The " + where + " is none of Environment, Ec2InstanceMetadata, EcsContainer");
    }
    // Reached with nothing found when the access key variables or the container URI variables are
    // not set. The metadata branch has already thrown by then, with its own reason.
    if (!found) {
        throw Failure(FailureKind::S3, "The " + where + " gave no credentials");
    }
    return *found;
}

AwsCredentials source_profile_credentials(const AwsChain& chain, const AwsProfile& profile,
                                          const std::string& source_name, int depth) {
    const std::string where =
        "source_profile " + quoted(source_name) + " of AWS profile " + quoted(profile.name);
    if (!aws_profile_exists(chain.files, source_name)) {
        throw Failure(FailureKind::S3, "The " + where + " does not exist");
    }
    const AwsProfile source = aws_profile(chain.files, source_name);
    // A profile that names itself as its source holds the keys the role is assumed with.
    if (source_name == profile.name) {
        const IniSection merged = [&source] {
            IniSection keys = source.credentials;
            // insert leaves existing keys alone, so the credentials file wins over the config
            // file. Merging also lets a pair be split between them, with the access key in one
            // file and the secret in the other.
            keys.insert(source.config.begin(), source.config.end());
            return keys;
        }();
        if (auto keys = static_keys(merged, "AWS profile " + quoted(source_name))) {
            return *keys;
        }
        throw Failure(FailureKind::S3, "The " + where + " has no static keys");
    }
    // Only the credentials are passed on; the description of where they came from is dropped, as
    // the role's own description replaces it.
    if (auto found = profile_credentials(chain, source, depth + 1)) {
        return found->credentials;
    }
    throw Failure(FailureKind::S3, "The " + where + " has no credentials");
}

ResolvedCredentials assume_role_credentials(const AwsChain& chain, const AwsProfile& profile,
                                            const std::string& role_arn, int depth) {
    const auto source_name = profile_value(profile, "source_profile");
    const auto credential_source = profile_value(profile, "credential_source");
    if (source_name && credential_source) {
        throw Failure(FailureKind::S3, "The AWS profile " + quoted(profile.name) +
                                           " has both source_profile and credential_source");
    }
    if (profile_value(profile, "mfa_serial")) {
        throw Failure(FailureKind::S3,
                      "The AWS profile " + quoted(profile.name) +
                          " needs an MFA code (mfa_serial), which an unattended run cannot give");
    }
    // Counting from depth 0, roles at depths 0 to 4 are resolved and a fifth source_profile step
    // throws. Two profiles that name each other therefore stop at depth 5. Each level resolves its
    // source before it calls STS, so a circular chain fails without a single STS request.
    if (depth >= MAX_ROLE_CHAIN) {
        throw Failure(FailureKind::S3,
                      "The AWS profile " + quoted(profile.name) +
                          " is part of a source_profile chain that is too long or circular");
    }
    // profile_credentials calls this only when one of the two keys has a value, and having both
    // was refused above. Without a source_name, credential_source can therefore be dereferenced. A
    // new caller must keep to that.
    const AwsCredentials source =
        source_name ? source_profile_credentials(chain, profile, *source_name, depth)
                    : from_credential_source(chain, profile, *credential_source);
    AssumeRoleOptions options;
    // Options the profile does not set are passed as empty text, except the session name, which
    // gets a default. The duration is handed over as written, without being checked here.
    options.session_name =
        profile_value(profile, "role_session_name").value_or(default_role_session_name());
    options.external_id = profile_value(profile, "external_id").value_or("");
    options.duration_seconds = profile_value(profile, "duration_seconds").value_or("");
    return {
        sts_assume_role(sts_endpoint(chain), source, role_arn, options),
        "role " + outside_text(role_arn) + " assumed through AWS profile " + quoted(profile.name)};
}

// One of these keys is enough. Through profile_value, a key inherited from a "[DEFAULT]" section
// counts too.
bool uses_sso(const AwsProfile& profile) {
    for (const char* key : {"sso_session", "sso_start_url", "sso_account_id", "sso_role_name"}) {
        if (profile_value(profile, key)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<AwsCredentials> environment_credentials() {
    const auto key = aws_env("AWS_ACCESS_KEY_ID");
    const auto secret = aws_env("AWS_SECRET_ACCESS_KEY");
    if (!key && !secret) {
        return std::nullopt;
    }
    // Half a pair is an error rather than "not found", so that a forgotten variable is reported
    // instead of another source being used silently. Past this test both values are present.
    if (!key || !secret) {
        throw Failure(FailureKind::S3, std::string("Partial AWS credentials in the environment: ") +
                                           (key ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID") +
                                           " is not set");
    }
    AwsCredentials found{*key, *secret, aws_env("AWS_SESSION_TOKEN").value_or(""), ""};
    check_credential_text(found, "The AWS credentials in the environment",
                          {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"});
    return found;
}

// Missing and empty keys are treated alike. Neither half of the pair gives nullopt, which lets the
// caller move on to its next source, while just one half throws.
std::optional<AwsCredentials> static_keys(const IniSection& section, const std::string& where) {
    const auto value = [&section](const char* key) -> std::string {
        const auto found = section.find(key);
        return found == section.end() ? "" : found->second;
    };
    const std::string key = value("aws_access_key_id");
    const std::string secret = value("aws_secret_access_key");
    if (key.empty() && secret.empty()) {
        return std::nullopt;
    }
    if (key.empty() || secret.empty()) {
        throw Failure(FailureKind::S3,
                      "Partial AWS credentials in " + where + ": " +
                          (key.empty() ? "aws_access_key_id" : "aws_secret_access_key") +
                          " is missing");
    }
    const std::string token = value("aws_session_token");
    // aws_security_token is used only when aws_session_token is missing or empty. The names given
    // to the check below follow the same choice, so that they match the key the token was read
    // from.
    AwsCredentials found{key, secret, token.empty() ? value("aws_security_token") : token, ""};
    check_credential_text(found, "The AWS credentials in " + where,
                          {"aws_access_key_id", "aws_secret_access_key",
                           token.empty() ? "aws_security_token" : "aws_session_token"});
    return found;
}

std::optional<ResolvedCredentials> profile_credentials(const AwsChain& chain,
                                                       const AwsProfile& profile, int depth) {
    const std::string name = "AWS profile " + quoted(profile.name);
    const auto role_arn = profile_value(profile, "role_arn");
    // A role_arn without either source key is not acted on, and the profile goes on to the sources
    // below.
    if (role_arn &&
        (profile_value(profile, "source_profile") || profile_value(profile, "credential_source"))) {
        return assume_role_credentials(chain, profile, *role_arn, depth);
    }
    // This comes after the role check and before the static keys: a profile that assumes a role is
    // not refused for its SSO keys, but one with SSO keys and static keys is.
    if (uses_sso(profile)) {
        throw Failure(
            FailureKind::S3,
            "The " + name + " uses AWS SSO (IAM Identity Center), which is not supported");
    }
    // The order from here is static keys of the credentials file, then credential_process, then
    // static keys of the config file. Keys in the credentials file thus keep the helper from being
    // run, while those in the config file are used only when no helper is set.
    if (auto keys =
            static_keys(profile.credentials, name + " in " + chain.files.credentials_path)) {
        return ResolvedCredentials{*keys, name + " in " + chain.files.credentials_path};
    }
    if (const auto command = profile_value(profile, "credential_process")) {
        return ResolvedCredentials{credentials_from_process(*command, profile.name),
                                   "credential_process of " + name};
    }
    if (auto keys = static_keys(profile.config, name + " in " + chain.files.config_path)) {
        return ResolvedCredentials{*keys, name + " in " + chain.files.config_path};
    }
    return std::nullopt;
}

StsEndpoint sts_endpoint(const AwsChain& chain) {
    StsEndpoint sts;
    sts.region = chain.settings.region;
    sts.ca_bundle = chain.settings.ca_bundle;
    // The endpoint follows chain.profile, not the profile whose role is being assumed, so every
    // step of a source_profile chain talks to the same STS endpoint and region.
    const auto configured = aws_configured_endpoint(chain.files, chain.profile, "sts", "STS");
    sts.url = configured ? normalise_endpoint_url(*configured)
                         : sts_default_endpoint(sts.region, chain.settings.use_fips);
    return sts;
}

std::string ec2_metadata_endpoint(const AwsProfile& profile) {
    // An explicit endpoint makes imds_endpoint ignore the mode, so an invalid mode throws only
    // when no endpoint is set. Each of the two is looked up in the environment first and then in
    // the profile.
    return imds_endpoint(
        aws_setting(profile, "AWS_EC2_METADATA_SERVICE_ENDPOINT", "ec2_metadata_service_endpoint"),
        aws_setting(profile, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
                    "ec2_metadata_service_endpoint_mode"));
}

}  // namespace velmora::platform::aws
