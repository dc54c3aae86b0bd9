#pragma once

#include <string>

#include "platform/s3/s3_client.hpp"

namespace velmora::platform::s3 {

// What one read of a small object found.
struct S3ObjectProbe {
    long status = 0;      // the final HTTP status; 0 when no answer arrived
    std::string body;     // the object's content, for a 2xx status
    std::string date;     // the peer's Date header, empty when it sent none
    std::string failure;  // why there is no content: the status and S3 error, or curl's error
};

// One signed GET of `bucket`/`key` held in memory (an anonymous memory file, so
// nothing is written to any file system), following the bucket to its region
// once, without retries. Network and HTTP errors land in the result; throws
// Failure only when libcurl cannot be set up.
S3ObjectProbe probe_s3_object(const S3Client& client, const std::string& bucket,
                              const std::string& key);

}  // namespace velmora::platform::s3
