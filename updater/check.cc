/*
 * Asks the configured endpoints in order for a release document and turns the first usable one
 * into an Update, or into nothing when there is nothing newer. For each endpoint the URL template
 * is filled in, fetch settings are built afresh and the reply is judged: some failures move on to
 * the next endpoint, others end the check at once. The last remembered failure is returned only if
 * no later endpoint gave a release. The release is then matched to this installation's target and
 * compared with the running version.
 */
#include "updater/check.h"

#include "base/text.h"
#include "updater/log.h"

namespace talvir::updater {
namespace {

// Goes on after the inserted text, so a replacement that contains the searched text is not
// replaced again and the loop ends.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  size_t at = 0;
  while ((at = s.find(what, at)) != std::string::npos) {
    s.replace(at, what.size(), with);
    at += with.size();
  }
}

http::FetchSettings attempt_settings(const Updater& u) {
  http::FetchSettings s = updater_fetch_settings(u.config, u.timeout);
  s.max_redirects = kFeedMaxRedirects;
  s.max_body = kFeedBodyLimit;
  // Turning the proxy off wins over a proxy that is also configured.
  if (u.proxy_disabled) {
    log(LogLevel::Debug, "disabling proxy");
    s.no_proxy = true;
  } else if (u.proxy) {
    log(LogLevel::Debug, "using proxy {}", u.proxy->text);
    s.proxy = u.proxy->text;
  }
  // Runs last, so the caller's hook sees the finished settings and can change any of them, the
  // feed limits and certificate checks included.
  if (u.client_setup && *u.client_setup) s = (*u.client_setup)(std::move(s));
  return s;
}

}  // namespace

http::FetchSettings updater_fetch_settings(const UpdaterConfig& config,
                                           std::optional<std::chrono::milliseconds> timeout) {
  http::FetchSettings s;
  s.user_agent = std::string(kUserAgent);
  s.verify_peer = !config.dangerous_accept_invalid_certs;
  s.verify_host = !config.dangerous_accept_invalid_hostnames;
  s.total_timeout = timeout;
  s.https_only = !config.dangerous_insecure_transport_protocol;
  return s;
}

std::string fill_endpoint_template(std::string_view url, const Version& current, std::string_view target,
                                   std::string_view arch, BundleType bundle) {
  std::string version = percent_encode_control_plus(current.to_string());
  std::string_view bundle_text = bundle_template_text(bundle);
  std::string s(url);
  // Placeholders are found both as {{target}} and in the percent-encoded form %7B%7Btarget%7D%7D,
  // which a URL takes on when its braces are escaped.
  for (bool encoded : {true, false}) {
    auto name = [&](std::string_view n) {
      return encoded ? "%7B%7B" + std::string(n) + "%7D%7D" : "{{" + std::string(n) + "}}";
    };
    replace_all(s, name("current_version"), version);
    replace_all(s, name("target"), target);
    replace_all(s, name("arch"), arch);
    replace_all(s, name("bundle_type"), bundle_text);
  }
  return s;
}

Result<std::optional<Update>, UpdaterError> check_for_update(const Updater& u) {
  using K = UpdaterErrorKind;
  HeaderMap headers = u.headers;
  bool has_accept = false;
  // Header names are compared without regard to case, so a caller's own "accept" is kept and no
  // second one is added.
  for (const auto& h : headers) has_accept = has_accept || ascii_iequal(h.name, "accept");
  if (!has_accept) headers.push_back({"Accept", "application/json"});
  std::string target = u.target ? *u.target : std::string(kOs);
  auto bundle_type = [&] { return u.bundle_type ? u.bundle_type() : BundleType::Unknown; };

  std::optional<RemoteRelease> release;
  std::optional<JsonValue> document;
  std::optional<UpdaterError> remembered;
  for (const Url& endpoint : u.endpoints) {
    std::string filled = fill_endpoint_template(endpoint.text, u.current_version, target, u.arch, bundle_type());
    auto url = parse_url(filled);
    // A filled template that is no valid URL ends the check; later endpoints are not tried.
    if (!url) return err(UpdaterError::of(K::BadUrl, url.error()));
    log(LogLevel::Debug, "checking for updates {}", url->text);

    http::FetchSettings settings = attempt_settings(u);
    // Looked at after the settings hook has run, so a proxy set there is checked too.
    if (settings.proxy && !http::proxy_url_usable(*settings.proxy))
      return err(UpdaterError::of(K::HttpClient, "builder error: the proxy URL cannot be used: " + *settings.proxy));
    http::HttpRequest req;
    req.url = url->text;
    req.headers = headers;
    auto reply = http::fetch(req, settings);
    if (!reply) {
      // A refused header ends the check, since the same headers would go to the next endpoint as
      // well. Other transport failures are remembered and the next endpoint is tried.
      if (reply.error().kind == http::HttpFailure::RefusedHeader)
        return err(UpdaterError::of(K::HttpClient, reply.error().text));
      log(LogLevel::Error, "failed to check for updates: {}", reply.error().text);
      remembered = UpdaterError::of(K::HttpClient, reply.error().text);
      continue;
    }
    // Such a status is logged but not remembered, so if every endpoint answers this way the result
    // is NoRelease.
    if (reply->status < 200 || reply->status > 299) {
      log(LogLevel::Error, "update endpoint did not respond with a successful status code");
      continue;
    }
    // This is an endpoint's way to say that there is no update, and it settles the check even if
    // an earlier endpoint failed.
    if (reply->status == 204) {
      log(LogLevel::Debug, "update endpoint returned 204 No Content");
      return std::optional<Update>();
    }
    if (reply->body_state == http::BodyState::TooLarge)
      return err(UpdaterError::of(K::HttpClient, "error decoding response body: the body is longer than 1 MiB"));
    if (reply->body_state != http::BodyState::Complete)
      return err(UpdaterError::of(K::HttpClient, "error decoding response body: the transfer broke off"));
    auto json = parse_json(ByteView(reply->body));
    // A body that is not JSON ends the check, whereas JSON that does not describe a release lets
    // the next endpoint have its turn.
    if (!json) return err(UpdaterError::of(K::HttpClient, "error decoding response body: " + json.error().to_string()));
    if (log_enabled(LogLevel::Debug)) log(LogLevel::Debug, "update response: {}", write_json(*json));
    document = *json;
    auto rel = read_remote_release(*json);
    if (!rel) {
      log(LogLevel::Error, "failed to deserialize update response: {}", rel.error().to_string());
      remembered = UpdaterError::of(K::JsonText, rel.error().to_string());
      continue;
    }
    if (log_enabled(LogLevel::Debug)) log(LogLevel::Debug, "parsed release response {}", rel->debug_text());
    // Drops the failure of an earlier endpoint, which would otherwise be returned below in spite
    // of this release.
    remembered.reset();
    release = std::move(*rel);
    break;
  }
  if (remembered) return err(std::move(*remembered));
  if (!release) return err(UpdaterError::of(K::NoRelease));

  // Without a rule from the caller only a higher version counts, so 1.3.0 updates 1.2.0 and an
  // equal version does not.
  bool is_update = u.version_rule && *u.version_rule ? (*u.version_rule)(u.current_version, *release)
                                                     : compare_versions(release->version, u.current_version) > 0;
  // Comes before the version result is used, so a release that lacks this target is an error even
  // when it is not newer.
  TALVIR_TRY(found, find_update_target(u.target, *release, installer_kind(bundle_type())));
  if (!is_update) return std::optional<Update>();

  Update up;
  // The caller's own headers, without the Accept added above for the feed.
  up.headers = u.headers;
  up.version = release->version.to_string();
  up.current_version = u.current_version.to_string();
  up.target = target;
  up.package_url = std::move(found.url);
  up.signature = std::move(found.signature);
  up.install_path = u.install_path;
  up.config = u.config;
  up.client_setup = u.client_setup;
  up.date = release->pub_date;
  up.body = release->notes;
  up.release_json = std::move(*document);
  up.proxy = u.proxy;
  up.proxy_disabled = u.proxy_disabled;
  // The download's package URL must be as safe as the feed.
  if (!u.config.dangerous_insecure_transport_protocol && up.package_url.scheme != "https")
    return err(UpdaterError::of(K::InsecureEndpoint));
  return std::optional<Update>(std::move(up));
}

}  // namespace talvir::updater
