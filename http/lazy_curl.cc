// Stand-ins for the libcurl functions the client calls: libcurl (and the
// TLS, LDAP, SSH and RTMP libraries it brings) is opened at the first
// request instead of at start-up (base/lazy_library.h). Without it no handle
// can be made, so every request fails as a transport failure.
#include <curl/curl.h>

#include <cstdarg>

#include "base/lazy_library.h"

namespace {

TALVIR_LAZY_LIBRARY(curl, TALVIR_SONAME_CURL)

// An option's argument as libcurl reads it: the option's number says its
// type (curl.h's CURLOPTTYPE_* and CURLMOPTTYPE_* bases, shared by both).
// Without the library, `fallback`.
template <class Set, class Handle, class Option, class Code>
Code set_by_type(Set* set, Handle* h, Option option, va_list ap, Code fallback) {
  if (!set) return fallback;
  const int kind = static_cast<int>(option) / 10000 * 10000;
  if (kind == CURLOPTTYPE_LONG) return set(h, option, va_arg(ap, long));
  if (kind == CURLOPTTYPE_FUNCTIONPOINT) return set(h, option, va_arg(ap, void (*)()));
  if (kind == CURLOPTTYPE_OFF_T) return set(h, option, va_arg(ap, curl_off_t));
  return set(h, option, va_arg(ap, void*));
}

}  // namespace

// C linkage: a stand-in whose parameters differ from the header's is an
// error, not an overload that leaves the real name undefined.
extern "C" {

// va_start needs only the place of the last named parameter, whose type is
// libcurl's own (an enum).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"

CURLcode curl_global_init(long flags) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_global_init), CURLE_FAILED_INIT, flags);
}

const char* curl_easy_strerror(CURLcode code) {
  auto* f = TALVIR_LAZY_FUNCTION(curl(), curl_easy_strerror);
  return f ? f(code) : "libcurl cannot be opened";
}

CURL* curl_easy_init() { return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_easy_init), nullptr); }

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  const CURLcode rc = set_by_type(TALVIR_LAZY_FUNCTION(curl(), curl_easy_setopt), h, option, ap, CURLE_FAILED_INIT);
  va_end(ap);
  return rc;
}

// Every query writes through one pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  auto* f = TALVIR_LAZY_FUNCTION(curl(), curl_easy_getinfo);
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return f(h, info, out);
}

CURLcode curl_easy_perform(CURL* h) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_easy_perform), CURLE_FAILED_INIT, h);
}

// The ones below take a handle only a loaded library made.
void curl_easy_reset(CURL* h) {
  if (auto* f = TALVIR_LAZY_FUNCTION(curl(), curl_easy_reset)) f(h);
}

void curl_easy_cleanup(CURL* h) {
  if (auto* f = TALVIR_LAZY_FUNCTION(curl(), curl_easy_cleanup)) f(h);
}

void curl_free(void* p) {
  if (auto* f = TALVIR_LAZY_FUNCTION(curl(), curl_free)) f(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* line) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_slist_append), nullptr, list, line);
}

void curl_slist_free_all(curl_slist* list) {
  if (auto* f = TALVIR_LAZY_FUNCTION(curl(), curl_slist_free_all)) f(list);
}

CURLU* curl_url() { return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_url), nullptr); }

CURLU* curl_url_dup(CURLU* u) { return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_url_dup), nullptr, u); }

void curl_url_cleanup(CURLU* u) {
  if (auto* f = TALVIR_LAZY_FUNCTION(curl(), curl_url_cleanup)) f(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_url_set), CURLUE_OUT_OF_MEMORY, u, what, part, flags);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_url_get), CURLUE_OUT_OF_MEMORY, u, what, part, flags);
}

CURLSH* curl_share_init() { return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_share_init), nullptr); }

// Sharing and unsharing name a kind of data (an int); the other options
// take a callback or the callbacks' pointer.
CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption option, ...) {
  auto* f = TALVIR_LAZY_FUNCTION(curl(), curl_share_setopt);
  if (!f) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
    rc = f(sh, option, va_arg(ap, int));
  else if (option == CURLSHOPT_USERDATA)
    rc = f(sh, option, va_arg(ap, void*));
  else
    rc = f(sh, option, va_arg(ap, void (*)()));
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* sh) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_share_cleanup), CURLSHE_INVALID, sh);
}

CURLM* curl_multi_init() { return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_multi_init), nullptr); }

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  const CURLMcode rc =
      set_by_type(TALVIR_LAZY_FUNCTION(curl(), curl_multi_setopt), m, option, ap, CURLM_INTERNAL_ERROR);
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_multi_add_handle), CURLM_INTERNAL_ERROR, m, h);
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_multi_remove_handle), CURLM_INTERNAL_ERROR, m, h);
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_multi_perform), CURLM_INTERNAL_ERROR, m, running);
}

CURLMcode curl_multi_socket_action(CURLM* m, curl_socket_t s, int ev_bitmask, int* running) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_multi_socket_action), CURLM_INTERNAL_ERROR, m, s, ev_bitmask,
                         running);
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int extra_nfds, int timeout_ms, int* ret) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_multi_poll), CURLM_INTERNAL_ERROR, m, extra, extra_nfds,
                         timeout_ms, ret);
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_multi_wakeup), CURLM_INTERNAL_ERROR, m);
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_multi_info_read), nullptr, m, left);
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(curl(), curl_multi_cleanup), CURLM_INTERNAL_ERROR, m);
}

#pragma GCC diagnostic pop

}  // extern "C"
