/*
 * Opens libcurl at run time and fills a table of function pointers, so that nothing links against
 * it. LoadCurl runs LoadOnce a single time and keeps its result, good or bad, in a static Loaded;
 * callers get a pointer into that object or a copy of the failure's reason.
 */
#include "output/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace {

struct Loaded {
  CurlLibrary library{};
  bool ok = false;
  std::string reason;
};

// Each function by its name; false, with dlerror's text, when one is missing.
template <typename Function>
bool Resolve(void* handle, const char* name, Function* function, std::string* reason) {
  *function = reinterpret_cast<Function>(::dlsym(handle, name));
  if (*function) return true;
  const char* error = ::dlerror();
  *reason = error ? error : std::string("no ") + name;
  return false;
}

Loaded LoadOnce() {
  Loaded loaded;
  // The soname of the libcurl the headers belong to; it stays loaded for the
  // rest of the process, as a linked library would.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    loaded.reason = error ? error : "libcurl.so.4 cannot be loaded";
    return loaded;
  }
  CurlLibrary& curl = loaded.library;
  CURLcode (*globalInit)(long) = nullptr;
  // The chain stops at the first missing function, so reason names that one and the pointers after
  // it stay null. Such a table is not handed out, because ok is then false.
  loaded.ok = Resolve(handle, "curl_global_init", &globalInit, &loaded.reason) &&
              Resolve(handle, "curl_easy_init", &curl.easy_init, &loaded.reason) &&
              Resolve(handle, "curl_easy_cleanup", &curl.easy_cleanup, &loaded.reason) &&
              Resolve(handle, "curl_easy_reset", &curl.easy_reset, &loaded.reason) &&
              Resolve(handle, "curl_easy_setopt", &curl.easy_setopt, &loaded.reason) &&
              Resolve(handle, "curl_easy_perform", &curl.easy_perform, &loaded.reason) &&
              Resolve(handle, "curl_easy_getinfo", &curl.easy_getinfo, &loaded.reason) &&
              Resolve(handle, "curl_easy_strerror", &curl.easy_strerror, &loaded.reason) &&
              Resolve(handle, "curl_slist_append", &curl.slist_append, &loaded.reason) &&
              Resolve(handle, "curl_slist_free_all", &curl.slist_free_all, &loaded.reason);
  // Runs inside LoadCurl's call_once, so no two threads can be in curl_global_init through here.
  if (loaded.ok && globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    loaded.ok = false;
    loaded.reason = "libcurl cannot be initialised";
  }
  return loaded;
}

}  // namespace

const CurlLibrary* LoadCurl(std::string* reason) {
  static std::once_flag once;
  static Loaded loaded;
  // A failed load counts as done and is not tried again. An exception leaves the flag unset, and
  // the next call starts over.
  std::call_once(once, [] { loaded = LoadOnce(); });
  if (loaded.ok) return &loaded.library;
  *reason = loaded.reason;
  return nullptr;
}
