/*
 * Downloads S3 objects into a file, carrying what is known of the object and of the bytes already
 * held from one attempt to the next in a DownloadState. Both public downloads hand that state to
 * download_attempts, which loops over attempt_get: it sends a signed GET, then judges the answer
 * by status, by write and transfer errors, and last by size and checksum. The AttemptOutcome that
 * comes back decides between finishing, moving to another region, retrying after a pause, and
 * throwing. One download works in an AtomicFile renamed at the end, the other in the caller's open
 * file, reporting what it holds.
 */
#include "platform/s3/s3_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/atomic_file.hpp"
#include "platform/aws/aws_retry_policy.hpp"
#include "platform/aws/aws_syntax.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/outside_text.hpp"
#include "platform/s3/s3_checksum.hpp"
#include "platform/s3/s3_endpoint.hpp"
#include "platform/s3/s3_remedy.hpp"
#include "platform/s3/s3_retry.hpp"

namespace velmora::platform::s3 {

using aws::amz_date_now;
using aws::HeaderList;
using aws::is_region_name;
using aws::is_throttling_response;
using aws::resolve_s3_settings;
using aws::sha256_hex;
using aws::sign_request;
using aws::SigningRequest;

namespace {

// What the file holds so far, and what the object is expected to be.
struct DownloadState {
    int64_t resume_from = 0;  // > 0: ask for the rest of the object pinned to `etag`
    // Empty means a broken transfer cannot be resumed, as there is nothing to pin the next request
    // to.
    std::string etag;
    // Learned from a 200 answer or the caller's prefix; a 206 leaves it alone, so it still
    // describes the whole object.
    std::optional<ObjectChecksum> checksum;
    int64_t size = -1;       // the whole object's size; -1 unknown
    bool throttled = false;  // the last attempt was told to slow down
    bool broken = false;     // the last attempt's transfer broke or timed out
};

// Read in the order done, redirect_region, retryable. A redirect is not marked retryable, so a
// second one ends the download; with none of the three set, `reason` goes into the Failure thrown.
struct AttemptOutcome {
    bool done = false;
    bool retryable = false;
    std::string reason;
    std::string redirect_region;  // non-empty: the bucket lives in that region
};

// Removes a download's destination unless the download put it in place.
class RemoveUnlessKept {
  public:
    explicit RemoveUnlessKept(std::string path) : path_(std::move(path)) {}
    // Not copyable: a copy left unkept would unlink the file that the other object had been told
    // to keep.
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    // Runs on exceptions as well; the result of unlink is ignored, so a destination that does not
    // exist is no error.
    ~RemoveUnlessKept() {
        if (!kept_) {
            ::unlink(path_.c_str());
        }
    }
    void keep() { kept_ = true; }

  private:
    std::string path_;
    bool kept_ = false;
};

// `name` must be lowercase like the keys of the map. A missing header and an empty one both give
// "".
std::string header(const GetResponse& response, const std::string& name) {
    const auto found = response.headers.find(name);
    return found == response.headers.end() ? "" : found->second;
}

// Gives -1, the unknown size, for text that is not a plain non-negative number: "1000" gives 1000,
// while "", "12x", "-5" and a value too big for long long give -1. errno is cleared first because
// strtoll sets it on overflow but does not reset it on success.
int64_t parse_size(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return text.empty() || *end != '\0' || errno != 0 || value < 0 ? -1 : value;
}

// The object's identity and size from a 2xx response.
void learn_object(DownloadState& state, const GetResponse& response) {
    const std::string length = header(response, "content-length");
    // A 200 carries the whole object, so it replaces the identity outright, even when a range was
    // asked for.
    if (response.status == 200) {
        state.etag = header(response, "etag");
        state.checksum = pick_object_checksum(response.headers);
        state.size = parse_size(length);
    } else {
        // For a 206 the content-length covers just the part sent, so the total comes from behind
        // the slash: "bytes 400-999/1000" gives 1000. A "*" or a missing header leaves the size
        // learned earlier.
        const std::string range = header(response, "content-range");
        const size_t slash = range.rfind('/');
        if (slash != std::string::npos && range.substr(slash + 1) != "*") {
            state.size = parse_size(range.substr(slash + 1));
        }
    }
}

// Makes the next request a plain GET from byte 0. Size and checksum stay because verify_download
// still puts them into its messages; the next 200 answer overwrites them.
void start_over(DownloadState& state) {
    state.resume_from = 0;
    state.etag.clear();
}

HeaderList request_headers(const S3Client& client, const std::string& region,
                           const S3Address& address, const DownloadState& state) {
    // Asks S3 to send the stored checksum along, which learn_object picks up. The headers in
    // `extra` go both into the signing request and onto the wire; the two must stay the same for
    // the signature to match.
    HeaderList extra = {{"x-amz-checksum-mode", "ENABLED"}};
    if (state.resume_from > 0) {
        // With 400 bytes held this asks for "bytes=400-"; If-Match makes the server answer 412
        // instead of sending the tail of a different object.
        extra.emplace_back("range", "bytes=" + std::to_string(state.resume_from) + "-");
        extra.emplace_back("if-match", state.etag);
    }
    const SigningRequest signing{"GET", address.host, address.canonical_uri,
                                 {},    extra,        sha256_hex("")};
    HeaderList headers = {{"Host", address.host}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    for (const auto& pair :
         sign_request(signing, client.settings.credentials, region, "s3", amz_date_now())) {
        headers.push_back(pair);
    }
    return headers;
}

// Checks a complete 2xx transfer: the size announced and the checksum.
AttemptOutcome verify_download(const S3Client& client, DownloadState& state,
                               const GetResponse& response, const std::string& path) {
    // The size test comes first as it needs no reading. It compares the whole file, so 400 bytes
    // kept and 600 added count as 1000. An unknown size (-1) skips it.
    if (state.size >= 0 && response.file_size != state.size) {
        start_over(state);
        return {false, true,
                "received " + std::to_string(response.file_size) + " of " +
                    std::to_string(state.size) + " bytes",
                ""};
    }
    // Reads the finished file back, so bytes kept from earlier attempts are covered too. Without
    // an announced checksum, or with validation turned off, the size test is the last word.
    if (client.settings.validate_checksums && state.checksum &&
        file_checksum(state.checksum->algorithm, path) != state.checksum->value) {
        start_over(state);
        return {false, true, state.checksum->algorithm + " checksum mismatch", ""};
    }
    return {true, false, "", ""};
}

// Turns an error status into one of three outcomes: follow the bucket, retry, or give up. The
// region test comes before the retry tests, so an answer naming another region is followed
// whatever its error status.
AttemptOutcome judge_error_response(const GetResponse& response, const std::string& region,
                                    DownloadState& state) {
    const S3ErrorBody error = parse_s3_error(response.error_body);
    AttemptOutcome outcome;
    outcome.reason = std::to_string(response.status);
    if (!error.code.empty()) {
        outcome.reason += " " + outside_text(error.code, 64);
    }
    if (!error.message.empty()) {
        outcome.reason += ": " + outside_text(error.message);
    }
    // The header wins over the region in the error body.
    std::string bucket_region = header(response, "x-amz-bucket-region");
    if (bucket_region.empty()) {
        bucket_region = error.region;
    }
    const bool moved = response.status == 301 || error.code == "PermanentRedirect" ||
                       error.code == "AuthorizationHeaderMalformed" || !bucket_region.empty();
    if (moved && !bucket_region.empty() && bucket_region != region) {
        // The region goes into the host name and the signing scope: a value that
        // is no region name is never followed.
        if (!is_region_name(bucket_region)) {
            outcome.reason += " (the bucket region it names, \"" + outside_text(bucket_region, 64) +
                              "\", is not a valid region name)";
            // Neither a redirect nor retryable, so the loop throws with this reason.
            return outcome;
        }
        outcome.redirect_region = bucket_region;
        return outcome;
    }
    // The object changed under a resumed transfer, or the range no longer fits.
    if (state.resume_from > 0 && (response.status == 412 || response.status == 416)) {
        start_over(state);
        outcome.retryable = true;
        return outcome;
    }
    outcome.retryable = is_retryable_response(response.status, error.code);
    return outcome;
}

// The file a download writes.
struct DownloadFile {
    int fd;
    // A reference: the string must outlive this struct. The transfer writes through `fd`, while
    // the checksum test reads the file by this path.
    const std::string& path;
};

// Tells the watcher of a body that starts the file over which object it is.
std::function<std::string(const GetResponse&)> starting_over_hook(const DownloadWatch& watch) {
    if (!watch.starting_over) {
        return {};
    }
    // Captures the watch by reference, so the hook must not outlive it. It learns into a
    // DownloadState of its own because the shared state is updated after perform_get returns and
    // may still describe an earlier object here.
    return [&watch](const GetResponse& response) {
        DownloadState object;
        learn_object(object, response);
        return watch.starting_over({0, object.etag, object.size, object.checksum});
    };
}

// Makes one request and settles `state` for the next. The answer is judged in a fixed order: error
// status, failed write, broken transfer, verification; the later steps rely on the earlier ones
// having found nothing.
AttemptOutcome attempt_get(const S3Client& client, const std::string& region,
                           const std::string& bucket, const std::string& key, DownloadState& state,
                           const DownloadFile& part, const DownloadWatch& watch) {
    const S3Address address = s3_object_address(client.settings, region, bucket, key);
    TransferLimits limits = client.limits;
    limits.ca_bundle = client.settings.ca_bundle;
    const GetResponse response =
        perform_get({address.url, request_headers(client, region, address, state), part.fd,
                     state.resume_from, watch.grew, starting_over_hook(watch), watch.max_size},
                    limits);
    // This flag and `broken` are set before any return, since download_attempts hands them to the
    // retry policy after the call.
    state.throttled =
        is_throttling_response(response.status, parse_s3_error(response.error_body).code);
    state.broken = response.status == 0 || response.transfer_failed;
    const bool success_status = response.status >= 200 && response.status <= 299;
    if (success_status) {
        learn_object(state, response);
    } else if (response.status != 0) {
        AttemptOutcome outcome = judge_error_response(response, region, state);
        outcome.reason += s3_failure_remedy(client.settings, address.url, response, limits);
        return outcome;
    }
    if (!response.write_error.empty()) {
        // After a failed write the file is not built on. Whether to retry hangs on the text
        // starting with "unexpected", so rewording those messages changes what is retried.
        start_over(state);
        return {false, response.write_error.rfind("unexpected", 0) == 0, response.write_error, ""};
    }
    if (response.transfer_failed) {
        // Keep what arrived: the next attempt asks only for the rest, pinned to the ETag.
        state.resume_from = success_status && !state.etag.empty() ? response.file_size : 0;
        return {false, response.transfer_retryable,
                outside_text(response.transfer_error) +
                    s3_failure_remedy(client.settings, address.url, response, limits),
                ""};
    }
    return verify_download(client, state, response, part.path);
}

void pause_for(const S3Client& client, double seconds) {
    if (client.sleep) {
        client.sleep(seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

// Downloads the object into `part` with the attempts the client allows, from
// where `state` says the file stands. Throws when the last attempt failed.
void download_attempts(const S3Client& client, const std::string& bucket, const std::string& key,
                       const DownloadFile& part, DownloadState& state, const DownloadWatch& watch) {
    const std::string what = "GetObject s3://" + bucket + "/" + key;
    // A setting of 0 or less still gives one attempt.
    const int max_attempts = std::max(1, client.settings.max_attempts);
    std::string region = client.settings.region;
    bool redirected = false;
    for (int attempt = 1;; ++attempt) {
        if (client.settings.retry) {
            // Asked before each request, the one after a redirect included.
            const double wait = client.settings.retry->before_request();
            if (wait > 0) {
                if (watch.notice) {
                    watch.notice("[S3] " + what + ": waiting " + seconds_text(wait) +
                                 " s for the client's request rate (adaptive retry mode)");
                }
                pause_for(client, wait);
            }
        }
        const AttemptOutcome outcome = attempt_get(client, region, bucket, key, state, part, watch);
        if (client.settings.retry) {
            client.settings.retry->after_response(state.throttled);
        }
        if (outcome.done) {
            if (client.settings.retry) {
                // True when a retry was needed. A redirect on attempt 1 does not count: the
                // counter was stepped back, so success right after it passes false.
                client.settings.retry->after_success(attempt > 1);
            }
            break;
        }
        // Followed once per download; a second redirect falls through to the throw below, so two
        // regions naming each other cannot loop forever.
        if (!outcome.redirect_region.empty() && !redirected) {
            if (watch.notice) {
                watch.notice("[S3] Bucket " + bucket + " is in region " + outcome.redirect_region +
                             ", not " + region + "; retrying " + what + " there");
            }
            region = outcome.redirect_region;
            redirected = true;
            --attempt;  // the redirect itself is not a failed attempt
            continue;
        }
        // With max_attempts 3, failures 1 and 2 may pause and retry, and the third throws with
        // "(after 3 attempts)".
        if (!outcome.retryable || attempt >= max_attempts) {
            const std::string tries =
                attempt > 1 ? " (after " + std::to_string(attempt) + " attempts)" : "";
            throw Failure(FailureKind::S3, what + ": " + outcome.reason + tries);
        }
        // Asked only while an attempt is left, so a final failure takes no retry from the policy;
        // `broken` tells transfer trouble apart from other failures.
        if (client.settings.retry && !client.settings.retry->take_retry(state.broken)) {
            throw Failure(FailureKind::S3, what + ": " + outcome.reason +
                                               " (no retry: most recent requests failed)");
        }
        const double pause = backoff_seconds(attempt, random_unit());
        if (watch.warning) {
            watch.warning("[S3] " + what + " failed on attempt " + std::to_string(attempt) +
                          " of " + std::to_string(max_attempts) + " (" + outcome.reason +
                          "); retrying in " + seconds_text(pause) + " s");
        }
        pause_for(client, pause);
    }
}

}  // namespace

S3Client create_s3_client() {
    return S3Client{resolve_s3_settings(), {}, {}};
}

const S3Client& run_s3_client() {
    static std::mutex guard;
    static std::optional<S3Client> client;
    // Held while the client is made, so threads arriving together wait for one resolution. The
    // reference returned stays valid after unlocking because the client, once set, is not
    // replaced.
    const std::lock_guard<std::mutex> lock(guard);
    if (!client) {
        client = create_s3_client();
    }
    return *client;
}

void s3_download_object(const S3Client& client, const std::string& bucket, const std::string& key,
                        const std::string& dest_path, const DownloadWatch& watch) {
    // Created like any new file (0666 less the umask); should the download fail
    // from here on, the destination goes as well.
    AtomicFile part(dest_path, 0666,
                    {FailureKind::S3, "Cannot create a file next to " + dest_path,
                     "Cannot rename the download to " + dest_path});
    // Declared after `part`, so a failure to create the temporary file leaves an existing
    // destination alone.
    RemoveUnlessKept dest(dest_path);
    if (watch.opened) {
        watch.opened(part.fd());
    }
    DownloadState state;
    download_attempts(client, bucket, key, {part.fd(), part.path()}, state, watch);
    // The commit must come before keep(): if the rename throws, `dest` is still unkept and its
    // destructor removes the destination.
    part.commit();
    dest.keep();
}

void s3_download_object_resuming(const S3Client& client, const std::string& bucket,
                                 const std::string& key, int fd, const std::string& path,
                                 ObjectPrefix& prefix, const DownloadWatch& watch) {
    DownloadState state;
    // Both are needed: bytes without an ETag cannot be pinned to their object, so the download
    // then starts at byte 0 as if the prefix were empty.
    if (prefix.bytes > 0 && !prefix.etag.empty()) {
        state.resume_from = prefix.bytes;
        state.etag = prefix.etag;
        state.size = prefix.size;
        state.checksum = prefix.checksum;
    }
    if (watch.opened) {
        watch.opened(fd);
    }
    // What the file holds once the attempts end, whichever way: a prefix of the
    // object the state names, or nothing that can be built on.
    const auto held = [&] {
        // After start_over the offset is 0 and the ETag empty, so prefix.bytes becomes 0 and a
        // later call does not build on rejected data.
        const bool some = state.resume_from > 0 && !state.etag.empty();
        prefix = {some ? state.resume_from : 0, state.etag, state.size, state.checksum};
    };
    try {
        download_attempts(client, bucket, key, {fd, path}, state, watch);
    } catch (...) {
        // Filled in before rethrowing, so the caller can pass the same prefix to a later call and
        // go on from there.
        held();
        throw;
    }
    // On success state.resume_from still holds the offset of the last request, not the end of the
    // file, so the length is read from the file itself; state.size stands in when fstat fails.
    struct stat st {};
    const int64_t whole = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : state.size;
    prefix = {whole, state.etag, state.size, state.checksum};
}

}  // namespace velmora::platform::s3
