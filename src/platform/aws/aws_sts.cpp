/*
 * Obtains temporary credentials from STS by posting a form-encoded action and reading the XML
 * answer. Both assume-role calls build their body, take the common request from sts_request, send
 * it, and hand status and body to sts_credentials_from_xml, which either returns complete
 * credentials or throws. They differ in proof of identity: the web identity call carries its token
 * in the body, while AssumeRole signs the request with the source credentials. For the signed
 * call, the body, content type and host that are sent must equal those that were signed.
 */
#include "platform/aws/aws_sts.hpp"

#include <pugixml.hpp>

#include <ctime>

#include "platform/aws/aws_credential_json.hpp"
#include "platform/aws/aws_http.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/failure.hpp"
#include "platform/outside_text.hpp"

namespace velmora::platform::aws {
namespace {

// pugixml has no namespaces: STS answers carry a default namespace only, so
// elements are found by their plain names anywhere below the root.
pugi::xml_node find_element(const pugi::xml_node& root, const char* name) {
    // The search is depth-first and gives the first match, or a null node when there is none.
    return root.find_node([name](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && std::string(node.name()) == name;
    });
}

std::string child_text(const pugi::xml_node& parent, const char* name) {
    // A null parent or a missing child gives an empty string, so callers need no check of their
    // own between find_element and this.
    return parent.child(name).text().as_string();
}

AwsHttpRequest sts_request(const StsEndpoint& sts, const std::string& action,
                           const std::string& role_arn, const std::string& body) {
    AwsHttpRequest request;
    request.method = "POST";
    // The endpoint must come without a trailing slash; the path is then exactly the "/" that
    // sts_assume_role signs.
    request.url = sts.url + "/";
    request.headers = {"Content-Type: application/x-www-form-urlencoded; charset=utf-8",
                       "Accept: application/xml"};
    request.body = body;
    request.connect_timeout_ms = 10000;
    request.timeout_ms = 30000;
    request.ca_bundle = sts.ca_bundle;
    request.proxy = ProxyUse::from_environment;
    // The label names action, role and endpoint but leaves out the body, which can hold a web
    // identity token.
    request.what =
        "STS " + action + " for " + outside_text(role_arn) + " at " + outside_text(sts.url);
    return request;
}

}  // namespace

std::string sts_default_endpoint(const std::string& region, bool fips) {
    // rfind from position 0 tests the prefix only, so "cn-" further inside a name does not select
    // the China suffix.
    const std::string suffix = region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
    return std::string("https://") + (fips ? "sts-fips." : "sts.") + region + suffix;
}

AwsCredentials sts_credentials_from_xml(long status, const std::string& body,
                                        const std::string& action, const std::string& role_arn) {
    const std::string what = "STS " + action + " for " + outside_text(role_arn);
    pugi::xml_document doc;
    const bool parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
    if (status != 200) {
        // An error body that is not XML still produces a Failure with the HTTP status; code and
        // message are just left out.
        const pugi::xml_node error = parsed ? find_element(doc, "Error") : pugi::xml_node();
        std::string code = child_text(error, "Code");
        const std::string message = child_text(error, "Message");
        throw Failure(FailureKind::S3, what + " failed: HTTP " + std::to_string(status) +
                                           (code.empty() ? "" : " " + outside_text(code, 64)) +
                                           (message.empty() ? "" : ": " + outside_text(message)));
    }
    // A 200 answer that does not parse takes the same path as one without the element: all fields
    // stay empty and the check below throws.
    const pugi::xml_node credentials = parsed ? find_element(doc, "Credentials") : pugi::xml_node();
    AwsCredentials found;
    found.access_key_id = child_text(credentials, "AccessKeyId");
    found.secret_access_key = child_text(credentials, "SecretAccessKey");
    found.session_token = child_text(credentials, "SessionToken");
    found.expiration = child_text(credentials, "Expiration");
    // Credentials from STS are temporary and unusable without their session token, so all three
    // values are required. A missing expiration is not refused by this test.
    if (found.access_key_id.empty() || found.secret_access_key.empty() ||
        found.session_token.empty()) {
        throw Failure(FailureKind::S3, what + " returned an answer without credentials");
    }
    check_credential_text(found, what);
    check_not_expired(found, what);
    return found;
}

AwsCredentials sts_assume_role_with_web_identity(const StsEndpoint& sts,
                                                 const std::string& role_arn,
                                                 const std::string& session_name,
                                                 const std::string& token) {
    // Values are encoded with "/" included, so "&", "=" or "+" inside one cannot split or alter
    // the form: "a:b/c" becomes "a%3Ab%2Fc".
    const std::string body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" +
                             uri_encode(role_arn, true) +
                             "&RoleSessionName=" + uri_encode(session_name, true) +
                             "&WebIdentityToken=" + uri_encode(token, true);
    const AwsHttpResponse response =
        aws_http_request(sts_request(sts, "AssumeRoleWithWebIdentity", role_arn, body));
    return sts_credentials_from_xml(response.status, response.body, "AssumeRoleWithWebIdentity",
                                    role_arn);
}

AwsCredentials sts_assume_role(const StsEndpoint& sts, const AwsCredentials& source,
                               const std::string& role_arn, const AssumeRoleOptions& options) {
    std::string body =
        "Action=AssumeRole&Version=2011-06-15&RoleArn=" + uri_encode(role_arn, true) +
        "&RoleSessionName=" + uri_encode(options.session_name, true);
    if (!options.external_id.empty()) {
        body += "&ExternalId=" + uri_encode(options.external_id, true);
    }
    if (!options.duration_seconds.empty()) {
        // The duration stays text and is not checked as a number here.
        body += "&DurationSeconds=" + uri_encode(options.duration_seconds, true);
    }
    const std::string content_type = "application/x-www-form-urlencoded; charset=utf-8";
    SigningRequest signing;
    signing.method = "POST";
    // Everything after "://" is taken as the host, port included, so the URL must have a scheme
    // and no path.
    signing.host = sts.url.substr(sts.url.find("://") + 3);
    signing.canonical_uri = "/";
    // This value must stay identical to the Content-Type line in sts_request, because the
    // signature covers it.
    signing.headers = {{"content-type", content_type}};
    // The hash covers the finished body; a field appended after this point would invalidate the
    // signature.
    signing.payload_sha256_hex = sha256_hex(body);
    AwsHttpRequest request = sts_request(sts, "AssumeRole", role_arn, body);
    // The Host header is sent exactly as it was signed.
    request.headers.push_back("Host: " + signing.host);
    // Adds the date, the session token if the source has one, and the authorization header. Header
    // order does not matter to the signature, which sorts names.
    for (const auto& [name, value] :
         sign_request(signing, source, sts.region, "sts", amz_date_now())) {
        request.headers.push_back(name + ": " + value);
    }
    const AwsHttpResponse response = aws_http_request(request);
    return sts_credentials_from_xml(response.status, response.body, "AssumeRole", role_arn);
}

std::string default_role_session_name() {
    // The time has a resolution of one second, so two calls within the same second give the same
    // name.
    return "velmora-installer-" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

}  // namespace velmora::platform::aws
