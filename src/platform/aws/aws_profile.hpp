#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/aws/aws_ini.hpp"

namespace velmora::platform::aws {

// An environment variable's value; unset and empty are both absent.
std::optional<std::string> aws_env(const char* name);

// The home directory: HOME, else the passwd entry of the effective user (cron
// may start the installer without HOME). Throws Failure ("S3") when neither exists.
std::string aws_home_directory();

// The two shared files, split into their profiles and [services NAME] sections.
struct AwsSharedFiles {
    std::string config_path;
    std::string credentials_path;
    std::map<std::string, IniSection> config_profiles;      // "[profile x]" and "[default]"
    std::map<std::string, IniSection> credential_profiles;  // "[x]"
    std::map<std::string, IniSection> services;             // "[services x]"
    IniSection config_defaults;                             // "[DEFAULT]" of the config file
    IniSection credentials_defaults;                        // "[DEFAULT]" of the credentials file
    std::string profile_name;                               // the selected profile
    bool profile_named = false;  // chosen by AWS_PROFILE / AWS_DEFAULT_PROFILE
};

// Reads AWS_CONFIG_FILE, AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/config,
// ~/.aws/credentials) and selects AWS_PROFILE, AWS_DEFAULT_PROFILE or "default".
// Throws Failure ("S3") when a file cannot be parsed, or a named profile is in neither.
AwsSharedFiles load_aws_shared_files();

// One profile's keys, each file's "[DEFAULT]" keys filled in; a key of the
// credentials file wins over the config file's.
struct AwsProfile {
    std::string name;
    IniSection config;
    IniSection credentials;
};

AwsProfile aws_profile(const AwsSharedFiles& files, const std::string& name);
[[nodiscard]] bool aws_profile_exists(const AwsSharedFiles& files, const std::string& name);
// A key's value; an empty value counts as absent.
std::optional<std::string> profile_value(const AwsProfile& profile, const std::string& key);
std::optional<std::string> raw_profile_value(const AwsProfile& profile, const std::string& key);
// A key of the profile's indented sub-section `section` ("s3 =\n  key = value").
std::optional<std::string> profile_nested_value(const AwsProfile& profile,
                                                const std::string& section, const std::string& key);

// The environment variable's value, else the profile key's.
std::optional<std::string> aws_setting(const AwsProfile& profile, const char* env_name,
                                       const std::string& key);
// Whether a setting reads "true" (any case); anything else is false.
[[nodiscard]] bool aws_setting_true(const AwsProfile& profile, const char* env_name,
                                    const std::string& key);

// The endpoint configured for one service (service_id "s3", "sts"): the
// variable AWS_ENDPOINT_URL_<ENV_SUFFIX>, AWS_ENDPOINT_URL, the profile's
// [services NAME] sub-section, the profile's endpoint_url; none when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS (or the profile key) is true.
std::optional<std::string> aws_configured_endpoint(const AwsSharedFiles& files,
                                                   const AwsProfile& profile,
                                                   const std::string& service_id,
                                                   const std::string& env_suffix);

}  // namespace velmora::platform::aws
