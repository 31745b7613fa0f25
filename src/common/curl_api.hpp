#pragma once
// libcurl, loaded the first time the program makes an HTTP call or reads an address. The library
// and the ones under it (TLS, Kerberos, LDAP, SSH: some thirty) would otherwise be loaded at every
// start of the application and the engine, also when nothing goes on the network. Callers use
// these entry points in place of the curl_* functions; when the library cannot be loaded,
// `easy_init`, `multi_init` and `url` answer null (and `global_init` an error), so a call fails as
// one without a handle does.
#include <curl/curl.h>

namespace orvik {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  void (*free)(void*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
};

// The entry points, loaded once (thread-safe).
const CurlApi& curl_api();

}  // namespace orvik
