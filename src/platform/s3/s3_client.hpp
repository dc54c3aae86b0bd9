#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/aws/aws_config.hpp"
#include "platform/s3/s3_checksum.hpp"
#include "platform/s3/s3_transfer.hpp"

namespace velmora::platform::s3 {

// An S3 client configured from the host environment's AWS settings.
struct S3Client {
    aws::S3Settings settings;
    TransferLimits limits;  // its ca_bundle is taken from `settings`
    // Pauses between attempts; empty: a real pause. Tests pass a recorder.
    std::function<void(double seconds)> sleep;
};

// Resolves credentials, region and endpoint. Throws Failure ("S3") when no
// credentials can be found or the configuration is unusable.
S3Client create_s3_client();

// The client of this run: made by create_s3_client on first use and shared from
// then on, so the version fetch and the package download resolve settings and
// credentials once (one credential_process run, one metadata token). A failed
// resolution is not kept: it throws, and so would the next call.
const S3Client& run_s3_client();

// What a kept file holds of an object: its first `bytes` bytes, of the object of
// this ETag, size and full-object checksum (from the answer that began it).
struct ObjectPrefix {
    int64_t bytes = 0;  // 0: nothing to build on
    std::string etag;
    int64_t size = -1;  // -1: unknown
    std::optional<ObjectChecksum> checksum;
};

// Optional watcher of a download in progress, called on the downloading thread: told
// the file being written before its first byte, then each size it reaches. A size
// smaller than the one before means the download started over. `notice` receives a
// line for the log when the download follows the bucket to another region or waits
// for the adaptive retry mode's request rate, `warning`
// one when a failed attempt is about to be retried.
struct DownloadWatch {
    std::function<void(int fd)> opened;
    std::function<void(int64_t size)> grew;
    std::function<void(const std::string& line)> notice;
    std::function<void(const std::string& line)> warning;
    // The largest object taken; a larger one fails the download at once, before its
    // body by its Content-Length, or as it arrives. Negative: no limit.
    int64_t max_size = -1;
    // Told before the body of an object fills the file from byte 0 (the file is
    // empty then), with what it holds from here on (`bytes` 0). Returns why the body
    // must not be stored, which fails the download, or "". Must not throw.
    std::function<std::string(const ObjectPrefix& object)> starting_over = {};
};

// Downloads one object into `dest_path`, streamed (never held whole in memory),
// with retries, resumption and checksum validation. On failure no file is left at
// `dest_path`. Throws Failure ("S3") whose text names the operation, bucket/key,
// HTTP status and S3 error code, or curl's error.
void s3_download_object(const S3Client& client, const std::string& bucket, const std::string& key,
                        const std::string& dest_path, const DownloadWatch& watch = {});

// Downloads one object into the open file `fd` (named `path` in messages and
// checks), which is kept whatever the outcome. When `prefix` holds bytes, the file's
// first prefix.bytes bytes are taken as that much of the object: only the rest is
// asked for, with If-Match on prefix.etag; a 412 or 416 (the object changed) starts
// the file over. The whole file is then checked against the object's size and
// checksum as s3_download_object checks it; a mismatch starts over. On return,
// and when it throws as s3_download_object does, `prefix` tells what the file holds.
void s3_download_object_resuming(const S3Client& client, const std::string& bucket,
                                 const std::string& key, int fd, const std::string& path,
                                 ObjectPrefix& prefix, const DownloadWatch& watch = {});

}  // namespace velmora::platform::s3
