#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/aws/header_list.hpp"

namespace velmora::platform::s3 {

// Time limits of one transfer.
struct TransferLimits {
    long connect_timeout_sec = 10;
    long low_speed_bytes_per_sec = 1024;  // slower than this ...
    long low_speed_time_sec = 30;         // ... for this long aborts the transfer
    std::string ca_bundle;                // empty: the system's CA store
};

struct GetResponse;

// One GET whose 2xx body goes into `fd` from byte `offset` on (a ranged
// request's 206 is appended there; a 200 starts the file over from byte 0).
struct GetRequest {
    std::string url;
    aws::HeaderList headers;  // Host and the signed headers included
    int fd = -1;
    int64_t offset = 0;
    // Told each size the file reaches; a smaller one than before: it started over.
    std::function<void(int64_t size)> grew;
    // Told, with the response's headers, when a 2xx body starts the file over from
    // byte 0: the file is empty then, and no byte of the body is in it yet. Returns
    // why the body must not be stored (the transfer ends with that write_error), or "".
    std::function<std::string(const GetResponse& response)> starting_over = {};
    // A 2xx body larger than this, by its Content-Length or as it arrives, is not
    // stored: the transfer ends with a write_error. Negative: no limit.
    int64_t max_size = -1;
};

struct GetResponse {
    bool transfer_failed = false;                // libcurl did not complete the exchange
    bool transfer_retryable = false;             // ... for a reason worth another attempt
    std::string transfer_error;                  // libcurl's text when transfer_failed
    int transfer_code = 0;                       // libcurl's CURLcode when transfer_failed
    long proxy_status = 0;                       // a proxy's answer to CONNECT, if any
    long status = 0;                             // 0 when no response arrived
    std::map<std::string, std::string> headers;  // lowercase names
    std::string error_body;                      // start of a non-2xx body
    int64_t file_size = 0;                       // bytes in the file after this transfer
    std::string write_error;                     // why the body could not be stored
};

// Performs one GET. Network and HTTP errors are reported in the response;
// throws Failure only when libcurl cannot be set up.
GetResponse perform_get(const GetRequest& request, const TransferLimits& limits);

}  // namespace velmora::platform::s3
