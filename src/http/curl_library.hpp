#pragma once
// libcurl's functions, reached through a table filled when the library is
// first wanted rather than when the executable starts. Linked at start,
// libcurl and the thirty-odd libraries it brings (TLS, Kerberos, LDAP, SSH,
// IDN, compression) cost every run of the executable some 15 ms of mappings
// and page faults, runs that never speak HTTP included: a task report, a
// build-info line, the PDF worker.
//
//   const http::CurlLibrary* curl = http::load_curl();
//   if (curl == nullptr) return fail(http::curl_load_failure());
//   CURL* easy = curl->easy_init();

#include <curl/curl.h>

#include <string>

namespace http {

// Each function the client uses, by its name after "curl_".
#define VEZ_CURL_FUNCTIONS(X) \
    X(global_init) \
    X(free) \
    X(easy_init) \
    X(easy_setopt) \
    X(easy_reset) \
    X(easy_cleanup) \
    X(easy_strerror) \
    X(multi_init) \
    X(multi_add_handle) \
    X(multi_remove_handle) \
    X(multi_perform) \
    X(multi_poll) \
    X(multi_wakeup) \
    X(multi_info_read) \
    X(multi_strerror) \
    X(multi_cleanup) \
    X(share_init) \
    X(share_setopt) \
    X(share_cleanup) \
    X(slist_append) \
    X(slist_free_all) \
    X(url) \
    X(url_set) \
    X(url_get) \
    X(url_cleanup)

struct CurlLibrary {
#define VEZ_CURL_MEMBER(name) decltype(&::curl_##name) name;
    VEZ_CURL_FUNCTIONS(VEZ_CURL_MEMBER)
#undef VEZ_CURL_MEMBER
};

// libcurl, loaded by the first call from whichever thread makes it; nullptr
// when it could not be, for the reason curl_load_failure() gives.
const CurlLibrary* load_curl();
const std::string& curl_load_failure();

// The library a successful load_curl() gave: only for code that holds a
// handle, which could not exist otherwise.
const CurlLibrary& curl();

}  // namespace http
