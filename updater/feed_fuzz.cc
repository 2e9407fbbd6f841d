// What an update feed sends before any signature is checked: the release
// description and the texts in it (version, URL, publication time), and the
// minisign key and signature texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "updater/datetime.h"
#include "updater/minisign.h"
#include "updater/release.h"
#include "updater/semver.h"
#include "updater/signature.h"
#include "updater/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir;
  using namespace talvir::updater;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = parse_json(text); v.ok()) {
    if (auto r = read_remote_release(*v); r.ok()) {
      (void)r->debug_text();
      for (std::string_view target : {"linux-x86_64", "linux-x86_64-deb"}) {
        (void)release_platform_url(*r, target);
        (void)release_platform_signature(*r, target);
      }
    }
  }
  // A version that parses is written back as one that parses to the same.
  if (auto v = parse_version(text); v.ok()) {
    auto again = parse_version(v->to_string());
    if (!again.ok() || *again != *v) std::abort();
  }
  (void)parse_url(text);
  (void)parse_rfc3339(text);
  (void)parse_minisign_public_key(text);
  if (auto s = parse_minisign_signature(text); s.ok()) (void)signed_version_field(s->trusted_comment);
  (void)base64_to_text(text);
  return 0;
}
