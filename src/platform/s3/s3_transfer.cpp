/*
 * Performs one GET through CurlRequest and streams a 2xx body into the caller's file descriptor as
 * it arrives. perform_get ties on_header and on_body to one TransferState: the headers settle the
 * status, the first body bytes make start_body position the file, and the chunks are then written
 * one after another. A step that stops the transfer first leaves its reason in write_error, while
 * libcurl's own failures go to the transfer_ fields and a non-2xx body to error_body.
 */
#include "platform/s3/s3_transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/curl_request.hpp"
#include "platform/failure.hpp"
#include "platform/s3/s3_retry.hpp"
#include "platform/text.hpp"

namespace velmora::platform::s3 {
namespace {

// Bounds the memory a non-2xx body can take; the rest is received and dropped.
constexpr size_t MAX_ERROR_BODY = 64 * 1024;

// Lives for one perform_get. `position` is the file offset at which this body begins, and
// `body_started` turns true once start_body has succeeded for a chunk.
struct TransferState {
    const GetRequest* request;
    GetResponse* response;
    bool body_started = false;
    int64_t position = 0;
};

void on_header(TransferState& state, std::string_view line_view) {
    const std::string line(line_view);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after an interim one) replaces what came before.
        state.response->headers.clear();
        // In "HTTP/1.1 206 Partial Content" the number after the first space is read, and atol
        // stops at the next blank: 206.
        const size_t space = line.find(' ');
        state.response->status =
            space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
        return;
    }
    // The split is at the first colon, so a value may contain colons itself. The blank line that
    // ends the headers has none and is skipped; a repeated header keeps its last value.
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        state.response->headers[to_lower(line.substr(0, colon))] =
            trim(line.substr(colon + 1), LINE_BLANKS);
    }
}

// Places the file position where this response's body belongs. A 206 must
// continue exactly where the file ends; a 200 replaces the whole file.
bool start_body(TransferState& state) {
    GetResponse& response = *state.response;
    state.position = state.request->offset;
    if (response.status == 206) {
        const std::string range = response.headers["content-range"];
        // With offset 1000, "bytes 1000-1999/2000" passes and "bytes 0-1999/2000" is refused. The
        // check comes before the file is touched, so a mismatch leaves its bytes as they were.
        const std::string expected = "bytes " + std::to_string(state.position) + "-";
        if (range.rfind(expected, 0) != 0) {
            response.write_error = "unexpected Content-Range \"" + range + "\"";
            return false;
        }
    } else {
        state.position = 0;
    }
    if (const int64_t limit = state.request->max_size; limit >= 0) {
        const std::string length = response.headers["content-length"];
        char* end = nullptr;
        const long long announced = std::strtoll(length.c_str(), &end, 10);
        // With a limit of 5000 and a resume at 1000, 4000 announced bytes pass and 4001 are
        // refused. A missing or non-numeric length is let through here, and on_body counts the
        // bytes instead.
        if (!length.empty() && *end == '\0' && announced > limit - state.position) {
            response.write_error = "object of " + std::to_string(state.position + announced) +
                                   " bytes exceeds the limit of " + std::to_string(limit) +
                                   " bytes";
            return false;
        }
    }
    // ftruncate drops whatever lies past `position` but does not move the file offset, so lseek
    // must set it for the writes in on_body.
    if (::ftruncate(state.request->fd, state.position) != 0 ||
        ::lseek(state.request->fd, state.position, SEEK_SET) < 0) {
        response.write_error = errno_text("cannot write the file");
        return false;
    }
    response.file_size = state.position;
    // Runs after the file is emptied and before `grew` hears of it, so a refusal here means that
    // no byte of the new body is stored.
    if (state.position == 0 && state.request->starting_over) {
        response.write_error = state.request->starting_over(response);
        if (!response.write_error.empty()) {
            return false;
        }
    }
    if (state.request->grew) {
        state.request->grew(state.position);
    }
    return true;
}

bool on_body(TransferState& state, std::string_view chunk) {
    GetResponse& response = *state.response;
    const char* data = chunk.data();
    const size_t bytes = chunk.size();
    if (response.status < 200 || response.status > 299) {
        // With 65000 bytes kept, 536 more fit into the 65536. The inner min keeps the unsigned
        // subtraction from wrapping. Returning true lets the exchange end normally, so the HTTP
        // status stays the reported error.
        response.error_body.append(
            data,
            std::min(bytes, MAX_ERROR_BODY - std::min(MAX_ERROR_BODY, response.error_body.size())));
        return true;
    }
    // The assignment makes start_body run for the first chunk alone. When it fails, the flag stays
    // false, but write_error is set and keeps perform_get from calling it again.
    if (!state.body_started && !(state.body_started = start_body(state))) {
        return false;
    }
    // Catches a body that announced no length or too small a one. The check precedes the write, so
    // no part of the chunk that would pass the limit is stored.
    if (const int64_t limit = state.request->max_size;
        limit >= 0 && static_cast<int64_t>(bytes) > limit - response.file_size) {
        response.write_error = "object exceeds the limit of " + std::to_string(limit) + " bytes";
        return false;
    }
    size_t done = 0;
    // write may take fewer bytes than asked or be interrupted by a signal, so it goes on from
    // `done`.
    while (done < bytes) {
        const ssize_t n = ::write(state.request->fd, data + done, bytes - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            response.write_error = errno_text("cannot write the file");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    response.file_size += static_cast<int64_t>(bytes);
    if (state.request->grew) {
        state.request->grew(response.file_size);
    }
    return true;
}

void set_options(CurlRequest& curl, const GetRequest& request, const TransferLimits& limits,
                 TransferState& state) {
    for (const auto& [name, value] : request.headers) {
        curl.add_header(name + ": " + value);
    }
    // The path was signed exactly as it stands: libcurl must not squash "." or "..".
    curl.set(CURLOPT_PATH_AS_IS, 1L);
    curl.trust(limits.ca_bundle);
    curl.set(CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_sec);
    curl.set(CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_sec);
    curl.set(CURLOPT_LOW_SPEED_TIME, limits.low_speed_time_sec);
    // Both callbacks hold a reference to `state`, which must therefore outlive curl.perform.
    curl.on_header([&state](std::string_view line) { on_header(state, line); });
    curl.stream_body([&state](std::string_view chunk) { return on_body(state, chunk); });
}

}  // namespace

GetResponse perform_get(const GetRequest& request, const TransferLimits& limits) {
    CurlRequest curl(request.url, ProxyUse::from_environment);
    GetResponse response;
    // A request that never reaches start_body then reports the size the file already had.
    response.file_size = request.offset;
    TransferState state{&request, &response};
    set_options(curl, request, limits, state);
    const CURLcode code = curl.perform();
    // An empty 200 body never reaches on_body, yet it still replaces the file.
    if (response.status >= 200 && response.status <= 299 && !state.body_started &&
        response.write_error.empty()) {
        // The result is not needed: a failure has put its reason into write_error.
        start_body(state);
    }
    if (code != CURLE_OK) {
        response.transfer_failed = true;
        response.transfer_retryable = is_retryable_curl_error(code);
        // The kind of failure leads, then libcurl's account of it when it has one.
        const std::string kind = curl_easy_strerror(code);
        const std::string text = curl.error_text(code);
        response.transfer_error = text == kind ? kind : kind + ": " + text;
        response.transfer_code = static_cast<int>(code);
    }
    // Filled in on success and failure alike; s3_failure_remedy looks here for a 407 given to
    // CONNECT.
    response.proxy_status = curl.connect_status();
    return response;
}

}  // namespace velmora::platform::s3
