/*
 * Turns the JSON answer of a credential source into AwsCredentials and holds the checks that such
 * values must pass. credentials_from_json reads the members, then requires non-empty keys, visible
 * ASCII and an expiration still ahead, in that order. Failure texts name the source and the member
 * at fault but leave out the received values.
 */
#include "platform/aws/aws_credential_json.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>

#include "platform/aws/aws_syntax.hpp"

#include "platform/failure.hpp"

namespace velmora::platform::aws {
namespace {

// Treats a missing member and a null one alike: a failure if required, otherwise "". A required
// member that is present but empty passes, which is why the caller tests the keys for emptiness.
std::string string_member(const nlohmann::json& object, const std::string& member,
                          const std::string& source, bool required) {
    const auto found = object.find(member);
    if (found == object.end() || found->is_null()) {
        if (required) {
            throw Failure(FailureKind::S3, source + " returned no " + member);
        }
        return "";
    }
    if (!found->is_string()) {
        throw Failure(FailureKind::S3, source + " returned a " + member + " that is not a string");
    }
    return found->get<std::string>();
}

}  // namespace

AwsCredentials credentials_from_json(const std::string& text, const std::string& token_member,
                                     const std::string& source) {
    // With exceptions off, malformed text gives a discarded value instead of a parser exception,
    // whose message could repeat part of the text.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        throw Failure(FailureKind::S3, source + " did not return a JSON object");
    }
    AwsCredentials credentials;
    credentials.access_key_id = string_member(object, "AccessKeyId", source, true);
    credentials.secret_access_key = string_member(object, "SecretAccessKey", source, true);
    credentials.session_token = string_member(object, token_member, source, false);
    credentials.expiration = string_member(object, "Expiration", source, false);
    if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
        throw Failure(FailureKind::S3,
                      source + " returned an empty AccessKeyId or SecretAccessKey");
    }
    check_credential_text(credentials, source,
                          {"AccessKeyId", "SecretAccessKey", token_member.c_str()});
    check_not_expired(credentials, source);
    return credentials;
}

std::optional<std::time_t> parse_aws_time(const std::string& text) {
    std::tm when{};
    int consumed = 0;
    // %n stores how many characters were read. "2026-12-15T09:30:00" is exactly 19, so a short
    // form such as "2026-1-5T09:30:00" is refused although all six numbers are read.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &when.tm_year, &when.tm_mon,
                    &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec, &consumed) != 6 ||
        consumed != 19) {
        return std::nullopt;
    }
    size_t rest = 19;
    // Skips a fraction, which does not count: in "2026-12-15T09:30:00.123Z" rest moves from 19 to
    // 23, the "Z". If digits run to the end, the zone is empty and the time is refused below.
    if (rest < text.size() && text[rest] == '.') {
        rest = text.find_first_not_of("0123456789", rest + 1);
        rest = rest == std::string::npos ? text.size() : rest;
    }
    const std::string zone = text.substr(rest);
    int zone_hours = 0;
    int zone_minutes = 0;
    if (zone != "Z" && zone != "z" &&
        !(zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
          std::sscanf(zone.c_str() + 1, "%2d:%2d", &zone_hours, &zone_minutes) == 2)) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    const int sign = zone[0] == '-' ? -1 : 1;
    // timegm reads the fields as UTC whatever the local time zone. The offset is then taken off:
    // 09:30 at "+02:00" loses 7200 seconds and becomes 07:30 UTC, while a "-" offset is added.
    return ::timegm(&when) - sign * (zone_hours * 3600 + zone_minutes * 60);
}

void check_credential_text(const AwsCredentials& credentials, const std::string& source,
                           const CredentialNames& names) {
    // Holds pointers, so the check makes no further copies of the secrets.
    const std::pair<const std::string*, const char*> values[] = {
        {&credentials.access_key_id, names.access_key_id},
        {&credentials.secret_access_key, names.secret_access_key},
        {&credentials.session_token, names.session_token}};
    for (const auto& [value, name] : values) {
        if (!is_visible_ascii(*value)) {
            throw Failure(
                FailureKind::S3,
                source + ": the " + name + " holds a byte other than visible ASCII (0x21..0x7E)");
        }
    }
}

void check_not_expired(const AwsCredentials& credentials, const std::string& source) {
    // Credentials without an expiration are accepted as not expiring.
    if (credentials.expiration.empty()) {
        return;
    }
    const auto expires = parse_aws_time(credentials.expiration);
    if (!expires) {
        throw Failure(FailureKind::S3,
                      source + " returned an Expiration that is not an ISO 8601 time");
    }
    // Credentials that expire in the current second already count as expired.
    if (*expires <= std::time(nullptr)) {
        // The time as this program writes it, not the source's text.
        std::tm utc{};
        char when[32];
        ::gmtime_r(&*expires, &utc);
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
        throw Failure(FailureKind::S3, source + " returned credentials that expired at " + when);
    }
}

}  // namespace velmora::platform::aws
