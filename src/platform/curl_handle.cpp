#include "platform/curl_handle.hpp"

#include "platform/failure.hpp"

namespace velmora::platform {

CurlEasy make_curl_easy() {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) {
        throw Failure("HTTP",
                      std::string("Cannot initialise libcurl: ") + curl_easy_strerror(init));
    }
    CurlEasy handle(curl_easy_init());
    if (!handle) {
        throw Failure("HTTP", "Cannot create a libcurl handle");
    }
    return handle;
}

void append_header(CurlSlist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        throw Failure("HTTP", "Out of memory for a request header");
    }
    (void)list.release();
    list.reset(grown);
}

}  // namespace velmora::platform
