// libcurl, loaded when the object store's client first needs it. Linked in,
// it would bring some thirty libraries of its own that every run maps and
// relocates at its start, runs that never reach a store included.
#pragma once

#include <string>

#include <curl/curl.h>

// The functions of libcurl that the client calls, as libcurl defines them.
struct CurlLibrary {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library, loaded and globally initialised on the first call, from any
// thread; every later call returns the same answer. Null, with the reason
// in *reason, when it cannot be loaded.
const CurlLibrary* LoadCurl(std::string* reason);
