#include "common/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace orvik {

namespace {

// Stand-ins while libcurl cannot be loaded: nothing is ever made, so nothing is used or freed.
CURLcode no_global_init(long) { return CURLE_FAILED_INIT; }
CURL* no_easy_init() { return nullptr; }
void no_easy(CURL*) {}
CURLcode no_setopt(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode no_perform(CURL*) { return CURLE_FAILED_INIT; }
CURLcode no_getinfo(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
const char* no_strerror(CURLcode) { return "the HTTP library (libcurl) cannot be loaded"; }
// Gives back the list it was given, so one started from null stays null.
curl_slist* no_slist_append(curl_slist* l, const char*) { return l; }
void no_slist_free_all(curl_slist*) {}
void no_free(void*) {}
CURLU* no_url() { return nullptr; }
void no_url_cleanup(CURLU*) {}
CURLUcode no_url_get(const CURLU*, CURLUPart, char**, unsigned int) { return CURLUE_BAD_HANDLE; }
CURLUcode no_url_set(CURLU*, CURLUPart, const char*, unsigned int) { return CURLUE_BAD_HANDLE; }
CURLM* no_multi_init() { return nullptr; }
CURLMcode no_multi_handle(CURLM*, CURL*) { return CURLM_BAD_HANDLE; }
CURLMcode no_multi_perform(CURLM*, int*) { return CURLM_BAD_HANDLE; }
CURLMsg* no_multi_info_read(CURLM*, int*) { return nullptr; }
CURLMcode no_multi_poll(CURLM*, struct curl_waitfd[], unsigned int, int, int*) { return CURLM_BAD_HANDLE; }
CURLMcode no_multi_wakeup(CURLM*) { return CURLM_BAD_HANDLE; }

// Filled by position, so the order must follow the fields of `CurlApi`. `no_easy` stands for both
// cleanup and reset, `no_multi_handle` for both add and remove.
constexpr CurlApi kMissing{no_global_init, no_easy_init, no_easy, no_easy, no_setopt, no_perform, no_getinfo,
                           no_strerror, no_slist_append, no_slist_free_all, no_free, no_url, no_url_cleanup,
                           no_url_get, no_url_set, no_multi_init, no_multi_handle, no_multi_handle,
                           no_multi_perform, no_multi_info_read, no_multi_poll, no_multi_wakeup};

// True when every symbol was found. On false the table may be partly filled, so the caller passes
// a scratch one.
bool load(CurlApi& api) {
  // The soname the engine is built against; kept open for the process's life.
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!h) return false;
  bool all = true;
  // F is deduced from the field, so each address is cast to the signature declared in `CurlApi`. A
  // missing symbol stores null and clears `all`.
  auto sym = [&]<typename F>(F& into, const char* name) {
    into = reinterpret_cast<F>(::dlsym(h, name));
    all = all && into;
  };
  sym(api.global_init, "curl_global_init");
  sym(api.easy_init, "curl_easy_init");
  sym(api.easy_cleanup, "curl_easy_cleanup");
  sym(api.easy_reset, "curl_easy_reset");
  sym(api.easy_setopt, "curl_easy_setopt");
  sym(api.easy_perform, "curl_easy_perform");
  sym(api.easy_getinfo, "curl_easy_getinfo");
  sym(api.easy_strerror, "curl_easy_strerror");
  sym(api.slist_append, "curl_slist_append");
  sym(api.slist_free_all, "curl_slist_free_all");
  sym(api.free, "curl_free");
  sym(api.url, "curl_url");
  sym(api.url_cleanup, "curl_url_cleanup");
  sym(api.url_get, "curl_url_get");
  sym(api.url_set, "curl_url_set");
  sym(api.multi_init, "curl_multi_init");
  sym(api.multi_add_handle, "curl_multi_add_handle");
  sym(api.multi_remove_handle, "curl_multi_remove_handle");
  sym(api.multi_perform, "curl_multi_perform");
  sym(api.multi_info_read, "curl_multi_info_read");
  sym(api.multi_poll, "curl_multi_poll");
  sym(api.multi_wakeup, "curl_multi_wakeup");
  return all;
}

}  // namespace

const CurlApi& curl_api() {
  static CurlApi api = kMissing;
  static std::once_flag once;
  // Other threads wait here until the first has finished, so none reads the table while it is
  // being copied.
  std::call_once(once, [] {
    CurlApi loaded{};
    if (load(loaded)) api = loaded;
  });
  return api;
}

}  // namespace orvik
