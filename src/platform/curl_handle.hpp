#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace velmora::platform {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A new easy handle, after libcurl's process-wide initialisation (done once).
// Throws Failure ("HTTP") when libcurl cannot provide one.
CurlEasy make_curl_easy();

// Appends one header line to `list` (which may be empty); throws on allocation failure.
void append_header(CurlSlist& list, const std::string& line);

}  // namespace velmora::platform
