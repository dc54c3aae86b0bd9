/*
 * Reads one small object into memory and reports HTTP and network errors as data, without
 * retrying. probe_s3_object has get_once send a signed GET whose body lands in an anonymous memory
 * file, repeats it once if an error answer names another valid region, and then fills either
 * `failure` or, through read_back, `body`.
 */
#include "platform/s3/s3_probe.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "platform/aws/aws_syntax.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/outside_text.hpp"
#include "platform/s3/s3_endpoint.hpp"
#include "platform/s3/s3_remedy.hpp"
#include "platform/s3/s3_retry.hpp"

namespace velmora::platform::s3 {
namespace {

// Content of a version object or an error answer; anything longer is cut off.
constexpr size_t MAX_PROBE_BODY = 64 * 1024;

std::string header(const GetResponse& response, const std::string& name) {
    const auto found = response.headers.find(name);
    return found == response.headers.end() ? "" : found->second;
}

// The URL is kept with its response because a redirect changes it, and the remedy text must refer
// to the request that was answered.
struct Answer {
    GetResponse response;
    std::string url;
};

Answer get_once(const S3Client& client, const std::string& region, const std::string& bucket,
                const std::string& key, int fd) {
    const S3Address address = s3_object_address(client.settings, region, bucket, key);
    const aws::SigningRequest signing{"GET", address.host, address.canonical_uri,
                                      {},    {},           aws::sha256_hex("")};
    aws::HeaderList headers = {{"Host", address.host}};
    for (const auto& pair : aws::sign_request(signing, client.settings.credentials, region, "s3",
                                              aws::amz_date_now())) {
        headers.push_back(pair);
    }
    TransferLimits limits = client.limits;
    limits.ca_bundle = client.settings.ca_bundle;
    return {perform_get({address.url, headers, fd, 0, {}}, limits), address.url};
}

// Reads at most MAX_PROBE_BODY bytes: a size of 100000 gives the first 65536. pread takes its own
// offset, so it does not matter where writing left the file position.
std::string read_back(int fd, int64_t size) {
    std::string body(static_cast<size_t>(std::min<int64_t>(size, MAX_PROBE_BODY)), '\0');
    size_t done = 0;
    while (done < body.size()) {
        // May return fewer bytes than asked, hence the loop; end of file or an error stops it, and
        // the resize below drops the part not filled.
        const ssize_t n =
            ::pread(fd, body.data() + done, body.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    body.resize(done);
    return body;
}

}  // namespace

S3ObjectProbe probe_s3_object(const S3Client& client, const std::string& bucket,
                              const std::string& key) {
    Fd memory(::memfd_create("velmora-installer-probe", MFD_CLOEXEC));
    if (!memory) {
        throw_errno(FailureKind::S3, "Cannot create a memory file");
    }
    std::string region = client.settings.region;
    Answer answer = get_once(client, region, bucket, key, memory.get());
    // Status 0 means no answer came, so there is no region to look for.
    const bool failed_status = answer.response.status != 0 &&
                               (answer.response.status < 200 || answer.response.status > 299);
    if (failed_status) {
        const S3ErrorBody error = parse_s3_error(answer.response.error_body);
        std::string moved_to = header(answer.response, "x-amz-bucket-region");
        if (moved_to.empty()) {
            moved_to = error.region;
        }
        // A name that is no valid region is not followed, as it would become part of the host name
        // and signing scope; the first answer's error is then reported.
        if (!moved_to.empty() && moved_to != region && aws::is_region_name(moved_to)) {
            region = moved_to;
            answer = get_once(client, region, bucket, key, memory.get());
        }
    }
    const GetResponse& response = answer.response;
    S3ObjectProbe probe;
    probe.status = response.status;
    probe.date = header(response, "date");
    TransferLimits limits = client.limits;
    limits.ca_bundle = client.settings.ca_bundle;
    const std::string remedy = s3_failure_remedy(client.settings, answer.url, response, limits);
    // The error status is tested first since it carries the S3 code and message. The body is read
    // back only when none of the three failure cases applies, so a partial transfer is not passed
    // off as content.
    if (response.status != 0 && (response.status < 200 || response.status > 299)) {
        const S3ErrorBody error = parse_s3_error(response.error_body);
        probe.failure = std::to_string(response.status);
        if (!error.code.empty()) {
            probe.failure += " " + outside_text(error.code, 64);
        }
        if (!error.message.empty()) {
            probe.failure += ": " + outside_text(error.message);
        }
        probe.failure += remedy;
    } else if (response.transfer_failed) {
        probe.failure = outside_text(response.transfer_error) + remedy;
    } else if (!response.write_error.empty()) {
        probe.failure = response.write_error;
    } else {
        probe.body = read_back(memory.get(), response.file_size);
    }
    return probe;
}

}  // namespace velmora::platform::s3
