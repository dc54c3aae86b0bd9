/*
 * Works out where an object request goes. s3_object_address takes the custom endpoint, split by
 * parse_endpoint, or else an AWS host composed from the region, FIPS and dual-stack settings, and
 * make_address then puts the bucket into the host or the path. The host and path it returns are
 * also what gets signed, so they must match the URL exactly.
 */
#include "platform/s3/s3_endpoint.hpp"

#include "platform/aws/sigv4.hpp"
#include "platform/failure.hpp"

namespace velmora::platform::s3 {
namespace {

struct Endpoint {
    std::string scheme;     // "https"
    std::string authority;  // "host[:port]"
    std::string base_path;  // "" or "/prefix", no trailing "/"
};

Endpoint parse_endpoint(const std::string& text) {
    const size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0 || sep + 3 >= text.size()) {
        throw Failure(FailureKind::S3, "Invalid S3 endpoint URL: " + text);
    }
    Endpoint endpoint{text.substr(0, sep), "", ""};
    const std::string rest = text.substr(sep + 3);
    const size_t slash = rest.find('/');
    endpoint.authority = rest.substr(0, slash);
    if (slash != std::string::npos) {
        endpoint.base_path = rest.substr(slash);
        // Trailing slashes go because make_address adds its own; a bare "/" ends up as "".
        while (!endpoint.base_path.empty() && endpoint.base_path.back() == '/') {
            endpoint.base_path.pop_back();
        }
    }
    if (endpoint.authority.empty() || (endpoint.scheme != "http" && endpoint.scheme != "https")) {
        throw Failure(FailureKind::S3, "Invalid S3 endpoint URL: " + text);
    }
    return endpoint;
}

// The standard AWS host of the S3 service for `region`, without the bucket.
std::string aws_s3_host(const aws::S3Settings& settings, const std::string& region) {
    // China regions live under their own domain.
    const std::string suffix = region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
    // With both options set, us-west-2 gives "s3-fips.dualstack.us-west-2.amazonaws.com".
    std::string service = settings.use_fips ? "s3-fips" : "s3";
    if (settings.use_dualstack) {
        service += ".dualstack";
    }
    // With no region configured the SDKs sign for us-east-1 against the global endpoint.
    if (region == "us-east-1" && !settings.region_configured && !settings.use_fips &&
        !settings.use_dualstack) {
        return service + "." + suffix;
    }
    return service + "." + region + "." + suffix;
}

S3Address make_address(const Endpoint& endpoint, const std::string& bucket, bool virtual_host,
                       const std::string& key) {
    std::string encoded_key = "/";
    encoded_key.append(aws::uri_encode(key, false));
    S3Address address;
    // For bucket "data" and key "a.txt" the first form puts "data." before the authority and signs
    // "/a.txt"; the second keeps the authority and signs "/data/a.txt". A base path goes in front
    // of either.
    if (virtual_host) {
        address.host = bucket + "." + endpoint.authority;
        address.canonical_uri = endpoint.base_path + encoded_key;
    } else {
        address.host = endpoint.authority;
        address.canonical_uri =
            endpoint.base_path + "/" + aws::uri_encode(bucket, false) + encoded_key;
    }
    address.url = endpoint.scheme + "://" + address.host + address.canonical_uri;
    return address;
}

}  // namespace

bool is_virtual_hostable_bucket(const std::string& bucket) {
    // Also rules out the empty string, for which front() and back() below would be undefined.
    if (bucket.size() < 3 || bucket.size() > 63) {
        return false;
    }
    for (char c : bucket) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return bucket.front() != '-' && bucket.back() != '-';
}

S3Address s3_object_address(const aws::S3Settings& settings, const std::string& region,
                            const std::string& bucket, const std::string& key) {
    // A custom endpoint ignores region, FIPS and dual-stack; path_style counts only here.
    if (!settings.endpoint.empty()) {
        const Endpoint endpoint = parse_endpoint(settings.endpoint);
        return make_address(endpoint, bucket,
                            !settings.path_style && is_virtual_hostable_bucket(bucket), key);
    }
    const Endpoint aws{"https", aws_s3_host(settings, region), ""};
    return make_address(aws, bucket, is_virtual_hostable_bucket(bucket), key);
}

}  // namespace velmora::platform::s3
