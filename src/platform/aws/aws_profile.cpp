/*
 * Loads the shared AWS config and credentials files and answers questions about profiles and
 * settings from them. load_aws_shared_files resolves both paths, sorts the config sections by
 * title and picks the selected profile; aws_profile then builds one profile, keeping the keys of
 * the two files apart. The lookups build on each other: raw_profile_value decides which file wins,
 * profile_value drops empty values, and aws_setting puts an environment variable in front.
 * Endpoint lookup combines these with the services sections.
 */
#include "platform/aws/aws_profile.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/outside_text.hpp"
#include "platform/text.hpp"

namespace velmora::platform::aws {
namespace {

// Only "~" itself and paths beginning with "~/" are expanded: "~/x" becomes the home directory
// plus "/x", while "~bob/x" stays as it is. The home directory lookup can throw, but it runs only
// for those two forms.
std::string expand_home(const std::string& path) {
    if (path == "~" || path.rfind("~/", 0) == 0) {
        return aws_home_directory() + path.substr(1);
    }
    return path;
}

// "[profile name]" -> name (the word after "profile", quotes honoured); "[default]"
// -> default; anything else is not a profile of the config file.
std::optional<std::string> titled_name(const std::string& title, const std::string& prefix) {
    // A cheap test that skips splitting unrelated titles. It isn't sufficient alone: "profiles x"
    // passes it and is turned down by the whole-word comparison below.
    if (title.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    try {
        const std::vector<std::string> words = split_shell_words(title);
        // Exactly two words are required, so a name with a space must be quoted: the title profile
        // "my team" gives my team, whereas profile my team splits into three words and is ignored.
        if (words.size() == 2 && words[0] == prefix) {
            return words[1];
        }
    } catch (const Failure&) {
        // An unbalanced quote in a title makes the section unusable, as in the SDKs.
    }
    return std::nullopt;
}

void sort_config_sections(const IniFile& config, AwsSharedFiles& files) {
    files.config_defaults = config.defaults;
    for (const auto& [title, keys] : config.sections) {
        if (title == "default") {
            // A later section replaces an earlier one of the same name as a whole; keys are not
            // merged. The sections come in title order, so with both "[default]" and "[profile
            // default]" present, the latter is what remains.
            files.config_profiles[title] = keys;
        } else if (const auto name = titled_name(title, "profile")) {
            files.config_profiles[*name] = keys;
        } else if (const auto service = titled_name(title, "services")) {
            files.services[*service] = keys;
        }
    }
}

}  // namespace

std::optional<std::string> aws_env(const char* name) {
    const char* value = ::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string aws_home_directory() {
    if (const auto home = aws_env("HOME")) {
        return *home;
    }
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // pw_dir text lives in the local buffer and is copied into the returned string before the
    // buffer goes away.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    throw Failure(FailureKind::S3,
                  "Cannot find the home directory for the AWS shared files: HOME is not set "
                  "and the user has no passwd entry");
}

AwsSharedFiles load_aws_shared_files() {
    AwsSharedFiles files;
    // The home directory is looked up only when a path needs it.
    const auto config = aws_env("AWS_CONFIG_FILE");
    const auto credentials = aws_env("AWS_SHARED_CREDENTIALS_FILE");
    files.config_path = expand_home(config ? *config : aws_home_directory() + "/.aws/config");
    files.credentials_path =
        expand_home(credentials ? *credentials : aws_home_directory() + "/.aws/credentials");
    sort_config_sections(load_aws_ini_file(files.config_path), files);
    IniFile credentials_file = load_aws_ini_file(files.credentials_path);
    files.credential_profiles = std::move(credentials_file.sections);
    files.credentials_defaults = std::move(credentials_file.defaults);
    const auto named = aws_env("AWS_PROFILE");
    const auto fallback = aws_env("AWS_DEFAULT_PROFILE");
    // Setting AWS_PROFILE to "default" counts as naming it, so that profile must then exist. With
    // neither variable set, a missing "default" is accepted. The test below needs both files
    // loaded, as either may hold the profile.
    files.profile_named = named || fallback;
    files.profile_name = named.value_or(fallback.value_or("default"));
    if (files.profile_named && !aws_profile_exists(files, files.profile_name)) {
        throw Failure(FailureKind::S3, "The AWS profile \"" + outside_text(files.profile_name, 64) +
                                           "\" is in neither " + files.config_path + " nor " +
                                           files.credentials_path);
    }
    return files;
}

bool aws_profile_exists(const AwsSharedFiles& files, const std::string& name) {
    return files.config_profiles.count(name) > 0 || files.credential_profiles.count(name) > 0;
}

// A name found in neither file gives a profile with two empty sections rather than an error.
// Defaults are filled in only for a file that has the profile, so "[DEFAULT]" keys alone do not
// bring one into being.
AwsProfile aws_profile(const AwsSharedFiles& files, const std::string& name) {
    AwsProfile profile;
    profile.name = name;
    if (const auto config = files.config_profiles.find(name);
        config != files.config_profiles.end()) {
        profile.config = with_defaults(config->second, files.config_defaults);
    }
    if (const auto credentials = files.credential_profiles.find(name);
        credentials != files.credential_profiles.end()) {
        profile.credentials = with_defaults(credentials->second, files.credentials_defaults);
    }
    return profile;
}

std::optional<std::string> profile_value(const AwsProfile& profile, const std::string& key) {
    // The empty test comes after the choice of file. An empty key in the credentials file
    // therefore hides a filled one in the config file, and the result is absent.
    const auto value = raw_profile_value(profile, key);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> raw_profile_value(const AwsProfile& profile, const std::string& key) {
    // The order of this list is the precedence: the first section that has the key decides, even
    // with an empty value.
    for (const IniSection* section : {&profile.credentials, &profile.config}) {
        if (const auto found = section->find(key); found != section->end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

std::optional<std::string> profile_nested_value(const AwsProfile& profile,
                                                const std::string& section,
                                                const std::string& key) {
    const auto value = raw_profile_value(profile, section);
    // A sub-section's value starts with a newline, because its keys stand on the indented lines
    // below. Text on the same line, as in "s3 = x", is an ordinary value and has no nested keys.
    if (!value || value->empty() || (*value)[0] != '\n') {
        return std::nullopt;
    }
    const IniSection nested = parse_nested_section(*value);
    // Unlike profile_value, this returns a key that is present but empty as an empty string.
    if (const auto found = nested.find(key); found != nested.end()) {
        return found->second;
    }
    return std::nullopt;
}

std::optional<std::string> aws_setting(const AwsProfile& profile, const char* env_name,
                                       const std::string& key) {
    if (auto value = aws_env(env_name)) {
        return value;
    }
    return profile_value(profile, key);
}

bool aws_setting_true(const AwsProfile& profile, const char* env_name, const std::string& key) {
    // The environment is asked first, so a variable set to "false" overrides "true" in the
    // profile.
    return to_lower(aws_setting(profile, env_name, key).value_or("")) == "true";
}

std::optional<std::string> aws_configured_endpoint(const AwsSharedFiles& files,
                                                   const AwsProfile& profile,
                                                   const std::string& service_id,
                                                   const std::string& env_suffix) {
    if (aws_setting_true(profile, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
                         "ignore_configured_endpoint_urls")) {
        return std::nullopt;
    }
    const std::string service_variable = "AWS_ENDPOINT_URL_" + env_suffix;
    if (auto value = aws_env(service_variable.c_str())) {
        return value;
    }
    if (auto value = aws_env("AWS_ENDPOINT_URL")) {
        return value;
    }
    if (const auto services = profile_value(profile, "services")) {
        if (const auto section = files.services.find(*services); section != files.services.end()) {
            // profile_nested_value works on a profile, so the services section is wrapped in a
            // temporary one. Its credentials section stays empty, leaving nothing to take
            // precedence over the wrapped keys.
            AwsProfile holder;
            holder.config = with_defaults(section->second, files.config_defaults);
            if (auto value = profile_nested_value(holder, service_id, "endpoint_url")) {
                return value;
            }
        }
    }
    // Also reached when the profile names a services section that does not exist, or one without
    // an endpoint for this service.
    return profile_value(profile, "endpoint_url");
}

}  // namespace velmora::platform::aws
