/*
 * Runs one GET on libcurl's easy interface and writes a 2xx body to the request's descriptor while
 * it arrives. perform_get keeps the handle, the header list, the error buffer and the
 * TransferState in its own frame; set_options gives libcurl pointers to them, and
 * curl_easy_perform then calls on_header and on_body with that state. on_body relies on the status
 * that on_header has stored, and lets start_body prepare the file before the first write. The
 * response carries the outcome: curl_code and curl_error for the exchange, write_error for the
 * file.
 */
#include "platform/s3_transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/curl_handle.hpp"
#include "platform/failure.hpp"
#include "platform/text.hpp"

namespace velmora::platform {
namespace {

// The most that error_body keeps of a non-2xx answer; longer bodies are still read to their end.
constexpr size_t MAX_ERROR_BODY = 64 * 1024;

// Reaches the callbacks through libcurl's void pointer, one per transfer. `position` is where the
// body starts in the file: the request's offset for a 206, else 0.
struct TransferState {
    const GetRequest* request;
    GetResponse* response;
    bool body_started = false;
    int64_t position = 0;
};

// libcurl calls this once per header line, with data that has no terminating zero, hence the
// explicit length. It must return the full size * count, since any other number aborts the
// transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after an interim one) replaces what came before.
        state->response->headers.clear();
        // "HTTP/2 200" gives 200; a status line without a space gives 0.
        const size_t space = line.find(' ');
        state->response->status =
            space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
        return size * count;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        // Lowercase keys let start_body find "content-range" however the server spells it.
        state->response->headers[to_lower(line.substr(0, colon))] =
            trim(line.substr(colon + 1), LINE_BLANKS);
    }
    return size * count;
}

// Places the file position where this response's body belongs. A 206 must
// continue exactly where the file ends; a 200 replaces the whole file.
bool start_body(TransferState& state) {
    GetResponse& response = *state.response;
    state.position = state.request->offset;
    if (response.status == 206) {
        const std::string range = response.headers["content-range"];
        const std::string expected = "bytes " + std::to_string(state.position) + "-";
        // With offset 5 the value must begin with "bytes 5-". The hyphen matters: without it,
        // "bytes 50-99/100" would pass as well.
        if (range.rfind(expected, 0) != 0) {
            response.write_error = "unexpected Content-Range \"" + range + "\"";
            return false;
        }
    } else {
        state.position = 0;
    }
    // The cut removes bytes past the start of the body, and the seek is needed because write uses
    // the descriptor's offset, which ftruncate leaves alone.
    if (::ftruncate(state.request->fd, state.position) != 0 ||
        ::lseek(state.request->fd, state.position, SEEK_SET) < 0) {
        response.write_error = std::string("cannot write the file: ") + std::strerror(errno);
        return false;
    }
    response.file_size = state.position;
    // After a 200 to a resumed request this reports 0, a smaller size than before, from which a
    // listener can tell that the file started over.
    if (state.request->grew) {
        state.request->grew(state.position);
    }
    return true;
}

// The return value is the verdict: `bytes` means that the chunk was taken, while 0 for a non-empty
// chunk makes libcurl stop with CURLE_WRITE_ERROR.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    GetResponse& response = *state->response;
    const size_t bytes = size * count;
    if (response.status < 200 || response.status > 299) {
        // Once 65536 bytes are kept, the count works out as 0 and the chunk is dropped. It is
        // still returned as taken, so an HTTP error does not turn into a libcurl error too.
        response.error_body.append(
            data,
            std::min(bytes, MAX_ERROR_BODY - std::min(MAX_ERROR_BODY, response.error_body.size())));
        return bytes;
    }
    // start_body runs on the first 2xx chunk; later chunks find the flag set and go straight to
    // the write.
    if (!state->body_started && !(state->body_started = start_body(*state))) {
        return 0;
    }
    size_t done = 0;
    // A short write continues from `done`, and one interrupted by a signal is repeated.
    while (done < bytes) {
        const ssize_t n = ::write(state->request->fd, data + done, bytes - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            response.write_error = std::string("cannot write the file: ") + std::strerror(errno);
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    // Counted after the whole chunk is written, so the size passed to `grew` covers bytes that are
    // already in the file.
    response.file_size += static_cast<int64_t>(bytes);
    if (state->request->grew) {
        state->request->grew(response.file_size);
    }
    return bytes;
}

void set_options(CURL* curl, const GetRequest& request, const TransferLimits& limits,
                 curl_slist* headers, TransferState& state, char* error_buffer) {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // libcurl copies the URL but not this list, nor the state and the error buffer set below; the
    // caller must keep all three until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path was signed exactly as it stands: libcurl must not squash "." or "..".
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // Keeps libcurl from using signals for its timeouts, which do not mix with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host; VERIFYPEER above checks who issued it.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    set_trusted_certificates(curl, limits.ca_bundle);
    set_proxy_from_environment(curl, request.url);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_sec);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_sec);
    // Works together with the limit above: the transfer is aborted when it stays below that speed
    // for this many seconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_time_sec);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
}

}  // namespace

GetResponse perform_get(const GetRequest& request, const TransferLimits& limits) {
    CurlEasy curl = make_curl_easy();
    CurlSlist headers;
    for (const auto& [name, value] : request.headers) {
        append_header(headers, name + ": " + value);
    }
    GetResponse response;
    response.file_size = request.offset;
    TransferState state{&request, &response};
    // Starts empty so that the test after the transfer can tell whether libcurl wrote a text of
    // its own.
    char error_buffer[CURL_ERROR_SIZE] = "";
    set_options(curl.get(), request, limits, headers.get(), state, error_buffer);
    response.curl_code = curl_easy_perform(curl.get());
    // An empty 200 body never reaches on_body, yet it still replaces the file.
    if (response.status >= 200 && response.status <= 299 && !state.body_started &&
        response.write_error.empty()) {
        // The result can be ignored, as a failure shows in write_error.
        start_body(state);
    }
    if (response.curl_code != CURLE_OK) {
        response.curl_error = curl_easy_strerror(response.curl_code);
        if (error_buffer[0] != '\0') {
            response.curl_error += std::string(": ") + error_buffer;
        }
    }
    return response;
}

}  // namespace velmora::platform
