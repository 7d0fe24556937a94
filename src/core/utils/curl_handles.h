#pragma once

// Owners of the libcurl handles the mail sender and the ESXi client use, and the
// library's set-up, done once for the whole process.

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace tessivar {

struct CurlEasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};

using CurlHandle = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlSlistHandle = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrlHandle = std::unique_ptr<CURLU, CurlUrlCleanup>;
using CurlText = std::unique_ptr<char, CurlTextFree>;

inline void ensure_curl_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace tessivar
