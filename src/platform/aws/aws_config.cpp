/*
 * Builds one S3Settings value from environment variables and the shared AWS files.
 * resolve_s3_settings loads the files, takes the selected profile and passes it to small
 * resolvers, which either fill fields of the settings or return a single value. Credentials are
 * resolved last, because the credential chain needs the region, the FIPS choice and the CA bundle
 * found before it. A value that fails its check throws Failure instead of falling back to a
 * default, so a caller gets complete settings or none.
 */
#include "platform/aws/aws_config.hpp"

#include "platform/aws/aws_credential_chain.hpp"
#include "platform/aws/aws_profile.hpp"
#include "platform/aws/aws_syntax.hpp"
#include "platform/failure.hpp"
#include "platform/outside_text.hpp"
#include "platform/text.hpp"

namespace velmora::platform::aws {
namespace {

// The region becomes part of host names, so only a plain label is accepted.
void resolve_region(const AwsProfile& profile, S3Settings& settings) {
    // AWS_REGION is asked first and wins over AWS_DEFAULT_REGION and the profile's region.
    auto region = aws_env("AWS_REGION");
    std::string source = "AWS_REGION";
    if (!region) {
        region = aws_setting(profile, "AWS_DEFAULT_REGION", "region");
        // aws_setting returns the value without its origin, so the environment is asked again to
        // name it. The text is used only if a region was found.
        source = aws_env("AWS_DEFAULT_REGION")
                     ? "AWS_DEFAULT_REGION"
                     : "the region of profile \"" + profile.name + "\" in the AWS config file";
    }
    // With no region set, the settings keep their default us-east-1 and region_configured stays
    // false.
    if (!region) {
        return;
    }
    settings.region_source = source;
    if (!is_region_name(*region)) {
        throw Failure(FailureKind::S3, "The configured AWS region \"" + outside_text(*region, 64) +
                                           "\" is not a valid region name");
    }
    settings.region = *region;
    settings.region_configured = true;
}

void resolve_endpoint(const AwsSharedFiles& files, const AwsProfile& profile,
                      S3Settings& settings) {
    // The endpoint must be settled before the addressing style, because "auto" depends on whether
    // it is empty.
    if (const auto endpoint = aws_configured_endpoint(files, profile, "s3", "S3")) {
        settings.endpoint = normalise_endpoint_url(*endpoint);
    }
    // A missing style counts as "auto", and case does not matter: "Path" selects path style.
    const std::string style =
        to_lower(profile_nested_value(profile, "s3", "addressing_style").value_or("auto"));
    if (style == "path") {
        settings.path_style = true;
    } else if (style == "virtual") {
        settings.path_style = false;
    } else if (style == "auto") {
        // "auto" means path style for a configured endpoint and bucket host names for the standard
        // AWS one.
        settings.path_style = !settings.endpoint.empty();
    } else {
        throw Failure(FailureKind::S3, "The s3 addressing_style \"" + outside_text(style, 64) +
                                           "\" of the AWS config is none of auto, path, virtual");
    }
    settings.use_fips = aws_setting_true(profile, "AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint");
    // Either place can switch dual-stack on: the value nested under s3 is still consulted when the
    // first lookup is not true, so a false there does not override a nested true.
    settings.use_dualstack =
        aws_setting_true(profile, "AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint") ||
        to_lower(profile_nested_value(profile, "s3", "use_dualstack_endpoint").value_or("")) ==
            "true";
}

int resolve_max_attempts(const AwsProfile& profile) {
    const auto text = aws_setting(profile, "AWS_MAX_ATTEMPTS", "max_attempts");
    if (!text) {
        return 3;
    }
    // These checks keep std::stoi from throwing: it gets one to six digits, at most 999999, which
    // fits an int. "007" gives 7, while "+3", "2.5" and an empty value are refused here and "0" by
    // the range test after it.
    const bool digits = !text->empty() && text->size() <= 6 &&
                        text->find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(*text) < 1) {
        throw Failure(FailureKind::S3, "max_attempts \"" + outside_text(*text, 64) +
                                           "\" is not a whole number of at least 1");
    }
    return std::stoi(*text);
}

RetryMode resolve_retry_mode(const AwsProfile& profile) {
    const auto text = aws_setting(profile, "AWS_RETRY_MODE", "retry_mode");
    // Only an unset mode means legacy; a set but unknown one fails below.
    if (!text) {
        return RetryMode::Legacy;
    }
    if (const auto mode = parse_retry_mode(*text)) {
        return *mode;
    }
    throw Failure(FailureKind::S3, "retry_mode \"" + outside_text(*text, 64) +
                                       "\" is none of legacy, standard, adaptive");
}

bool resolve_checksum_validation(const AwsProfile& profile) {
    const std::string mode = to_lower(
        aws_setting(profile, "AWS_RESPONSE_CHECKSUM_VALIDATION", "response_checksum_validation")
            .value_or("when_supported"));
    if (mode != "when_supported" && mode != "when_required") {
        throw Failure(FailureKind::S3, "response_checksum_validation \"" + outside_text(mode, 64) +
                                           "\" is neither when_supported nor when_required");
    }
    // True asks for validation wherever it is supported, which is also the result when nothing is
    // set.
    return mode == "when_supported";
}

}  // namespace

S3Settings resolve_s3_settings() {
    const AwsSharedFiles files = load_aws_shared_files();
    const AwsProfile profile = aws_profile(files, files.profile_name);
    S3Settings settings;
    resolve_region(profile, settings);
    resolve_endpoint(files, profile, settings);
    settings.ca_bundle = aws_setting(profile, "AWS_CA_BUNDLE", "ca_bundle").value_or("");
    settings.max_attempts = resolve_max_attempts(profile);
    settings.retry_mode = resolve_retry_mode(profile);
    // The policy is built from the mode, so retry_mode has to be assigned first.
    settings.retry = std::make_shared<RetryPolicy>(settings.retry_mode);
    settings.validate_checksums = resolve_checksum_validation(profile);
    // Coming last also means that an invalid setting above fails before any credential source is
    // tried. The region passed on is us-east-1 when none was configured.
    const ResolvedCredentials found = resolve_aws_credentials(
        files, ChainSettings{settings.region, settings.use_fips, settings.ca_bundle});
    settings.credentials = found.credentials;
    settings.credential_source = found.source;
    return settings;
}

}  // namespace velmora::platform::aws
