// talvir-updater: checks an update feed the way the client does and prints
// one line: the release found, "no update", or "error: " and the updater's
// error text.
//
//   talvir-updater check [--endpoint URL]... [--config FILE]
//       [--current-version V] [--bundle deb|rpm|appimage|unknown]
//       [--target KEY] [--header 'Name: value']... [--timeout-ms N]
//   talvir-updater verify --pubkey TEXT --signature TEXT --version V
//       [--require-signed-version] FILE
//       prints "verified" (exit 0) or "refused: " and the error text (exit 1);
//       TEXT is the base64 of the .pub or .minisig file.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/shell/app_context.h"
#include "updater/check.h"
#include "updater/config.h"
#include "updater/headers.h"
#include "updater/signature.h"

namespace {

using namespace talvir;
using namespace talvir::updater;

int usage() {
  // Usage goes to standard error with exit code 2, which keeps a wrong command line apart from a
  // failed check or a refused signature, both of which exit with 1.
  std::fputs(
      "usage: talvir-updater check [--endpoint URL]... [--config FILE] [--current-version V]\n"
      "         [--bundle deb|rpm|appimage|unknown] [--target KEY] [--header 'Name: value']...\n"
      "         [--timeout-ms N]\n"
      "       talvir-updater verify --pubkey TEXT --signature TEXT --version V\n"
      "         [--require-signed-version] FILE\n",
      stderr);
  return 2;
}

// The text goes to standard output, so a caller reading that one stream gets failures as well as
// results.
int fail(const std::string& text) {
  std::printf("error: %s\n", text.c_str());
  return 1;
}

// Builds the release as one JSON object for a single output line. A release without a date still
// has the "date" key, with null as its value.
std::string release_line(const Update& u) {
  JsonWriter w;
  w.begin_object();
  w.field("currentVersion", u.current_version);
  w.field("version", u.version);
  w.key("date");
  if (u.date)
    w.value(u.date->to_string());
  else
    w.null();
  w.field("body", u.body);
  w.field("url", u.package_url.text);
  w.field("signature", u.signature);
  w.end_object();
  return w.take();
}

// Options and the file may come in any order, and a repeated option keeps its last value. The
// signature check itself is left to check_update_signature; this method gathers its inputs and
// turns its result into a line and an exit code.
int verify(int argc, char** argv) {
  std::optional<std::string> pubkey, signature, version, file;
  bool require = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--require-signed-version") {
      require = true;
      continue;
    }
    // An option's value is taken together with its name further down, so only a free-standing word
    // gets here. A second one is a usage fault, since one file is verified per run.
    if (!a.starts_with("--")) {
      if (file) return usage();
      file = a;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--pubkey")
      pubkey = v;
    else if (a == "--signature")
      signature = v;
    else if (a == "--version")
      version = v;
    else
      return usage();
  }
  if (!pubkey || !signature || !version || !file) return usage();
  // Binary mode, because the signature covers the exact bytes. A file that cannot be opened is
  // reported as refused with exit code 1, not as a usage fault.
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    std::printf("refused: cannot read %s\n", file->c_str());
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  auto r = check_update_signature(as_bytes(data), *signature, *pubkey, *version, require);
  if (!r) {
    std::printf("refused: %s\n", describe_updater_error(r.error()).c_str());
    return 1;
  }
  std::puts("verified");
  return 0;
}

}  // namespace

// For "check", the settings are built in layers: the built-in or given config passes through the
// plugin into a state, the state gives the options, and the command line then changes those. Only
// after that is the updater built and the feed asked, so a bad argument ends the run before the
// check.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "verify") return verify(argc, argv);
  if (argc < 2 || std::string(argv[1]) != "check") return usage();
  std::vector<std::string> endpoints, headers;
  std::optional<std::string> config_file, version_text, target, timeout_text;
  std::optional<BundleType> bundle;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Each option of "check" takes a value, so this test can come before the name is looked at.
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--endpoint")
      endpoints.push_back(v);
    else if (a == "--config")
      config_file = v;
    else if (a == "--current-version")
      version_text = v;
    else if (a == "--target")
      target = v;
    else if (a == "--header")
      headers.push_back(v);
    else if (a == "--timeout-ms")
      timeout_text = v;
    else if (a == "--bundle") {
      if (v == "deb")
        bundle = BundleType::Deb;
      else if (v == "rpm")
        bundle = BundleType::Rpm;
      else if (v == "appimage")
        bundle = BundleType::AppImage;
      else if (v == "unknown")
        bundle = BundleType::Unknown;
      else
        return usage();
    } else {
      return usage();
    }
  }

  // The app context supplies both the default config and the default version. --config replaces
  // only the JSON; without --current-version the version still comes from the context.
  auto app = desktop::shell::generate_app_context(desktop::shell::PageAssets());
  std::string config_text = app.config.updater_plugin_json;
  if (config_file) {
    std::ifstream in(*config_file, std::ios::binary);
    if (!in) return fail("cannot read " + *config_file);
    std::stringstream ss;
    ss << in.rdbuf();
    config_text = ss.str();
  }
  auto config_json = parse_json(config_text);
  if (!config_json) return fail(config_json.error().to_string());
  auto plugin = build_updater_plugin({});
  if (auto ok = plugin.initialize(*config_json); !ok) return fail(ok.error());
  std::shared_ptr<const UpdaterState> state;
  // The state is dereferenced below, so this relies on setup having called the lambda by the time
  // it returns.
  plugin.setup([&](std::shared_ptr<const UpdaterState> s) {
    state = std::move(s);
    return true;
  });

  auto version = parse_version(version_text ? *version_text : app.config.version);
  if (!version) return fail(version.error());
  UpdaterOptions options = updater_options_from_state(*state, program_info(*version));
  // Without --endpoint the options keep what the state gave them. All URLs are parsed before they
  // are handed over, so one bad URL ends the run.
  if (!endpoints.empty()) {
    std::vector<Url> urls;
    for (const auto& e : endpoints) {
      auto u = parse_url(e);
      if (!u) return fail(u.error());
      urls.push_back(std::move(*u));
    }
    auto set = set_update_endpoints(std::move(options), std::move(urls));
    if (!set) return fail(describe_updater_error(set.error()));
    options = std::move(*set);
  }
  HeaderMap header_map;
  for (const auto& h : headers) {
    // The split is at the first colon, so a value may hold colons itself. "X-Probe: 1" gives the
    // name "X-Probe" and the value " 1", whose leading blank is then removed. Without a colon,
    // substr takes the whole text as the name, and the test below reports a bad header name.
    size_t colon = h.find(':');
    std::string name = h.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    if (colon == std::string::npos)
      return fail(
          describe_updater_error(UpdaterError::of(UpdaterErrorKind::BadHeaderName, "invalid HTTP header name")));
    auto header = checked_header(name, value, UpdaterErrorKind::BadHeaderName, UpdaterErrorKind::BadHeaderValue);
    if (!header) return fail(describe_updater_error(header.error()));
    header_map.push_back(std::move(*header));
  }
  // Skipped when no header was given, so that an empty map is not passed on in place of the
  // options' own headers.
  if (!headers.empty()) options = set_update_headers(std::move(options), std::move(header_map));
  if (target) options.target = target;
  if (timeout_text) {
    char* end = nullptr;
    long long ms = std::strtoll(timeout_text->c_str(), &end, 10);
    // "250ms" stops at the m and leaves *end non-zero. Text without digits and an empty value both
    // parse as 0, which is refused along with negative numbers.
    if (!end || *end || ms <= 0) return usage();
    options.timeout = std::chrono::milliseconds(ms);
  }

  auto updater = build_updater(std::move(options));
  if (!updater) return fail(describe_updater_error(updater.error()));
  // bundle_type is a callable, so the chosen type is wrapped in a lambda. It captures a copy and
  // does not depend on the local variable.
  if (bundle) updater->bundle_type = [b = *bundle] { return b; };
  auto result = check_for_update(*updater);
  if (!result) return fail(describe_updater_error(result.error()));
  // The result has two layers: the outer one tells whether the check worked, the inner one whether
  // it found a release. Finding none is a success with exit code 0.
  if (!result->has_value()) {
    std::puts("no update");
    return 0;
  }
  std::puts(release_line(**result).c_str());
  return 0;
}
