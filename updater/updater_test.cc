/*
 * Checks the parts of the updater that need no network: error texts, versions, dates, URLs,
 * configuration, plugin set-up, written records, options, release manifests, the bundle marker and
 * endpoint templates. Small helpers turn literals into parsed values, and most tests walk a table
 * of inputs with the expected result or part of the error text. Several parts feed one another as
 * they do in use: configuration becomes state, state becomes options, and options build an
 * updater. The bundle type override is shared by the whole process, so the test that sets it also
 * clears it.
 */
#include <gtest/gtest.h>

#include "updater/bundle.h"
#include "updater/check.h"
#include "updater/config.h"
#include "updater/options.h"
#include "updater/release.h"

namespace talvir::updater {
namespace updater_test {

using K = UpdaterErrorKind;

// Parses a literal that is meant to be valid. A failure is recorded with the text and a default
// value is returned, so the test goes on without reading a result that is not there.
JsonValue json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : JsonValue();
}

// Falls back to 0.0.0 after recording the failure, so a mistyped version may cause further
// failures in the comparisons that use it.
Version ver(std::string_view s) {
  auto v = parse_version(s);
  EXPECT_TRUE(v.ok()) << s;
  return v.ok() ? *v : Version{};
}

Url url(std::string_view s) {
  auto u = parse_url(s);
  EXPECT_TRUE(u.ok()) << s;
  return u.ok() ? *u : Url{};
}

// The texts are compared whole, since they are what a user or a log gets to see. The list of
// fallback platforms is written with brackets and quotes around each name, and AptGetFailed shows
// its payload as it is, even when that is empty.
TEST(UpdaterErrors, DisplayTexts) {
  struct Case {
    UpdaterError e;
    std::string text;
  } cases[] = {
      {UpdaterError::fallback_missing({"linux-x86_64-deb", "linux-x86_64"}),
       "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {UpdaterError::of(K::TransferText, "abc"), "`abc`"},
      {UpdaterError::of(K::AptGetFailed, ""), ""},
      {UpdaterError::of(K::PlatformMissing, "custom"),
       "the platform `custom` was not found in the response `platforms` object"},
      {UpdaterError::of(K::HttpClient, "connection refused"), "connection refused"},
      {UpdaterError::of(K::NoEndpoints), "Updater does not have any endpoints set."},
      {UpdaterError::of(K::InsecureEndpoint),
       "The configured updater endpoint must use a secure protocol like `https`."},
      {UpdaterError::signed_version_mismatch("1.0.0", "2.0.0"),
       "The update was signed for version 1.0.0 but the update endpoint announced version 2.0.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_updater_error(c.e), c.text);
  // Every kind has a text of its own or carries one.
  for (size_t k = 0; k < kUpdaterErrorKinds; ++k) {
    // The payload is not empty on purpose: kinds that show only what they carry would otherwise
    // give an empty text and fail here.
    auto e = UpdaterError::of(static_cast<K>(k), "payload");
    EXPECT_FALSE(describe_updater_error(e).empty()) << k;
  }
}

// Among the refused texts, "01.2.3" and "1.2.3-01" have a leading zero in a number, "1.2.3-" and
// "1.2.3+" announce a part that is empty, and "1.2.3-a..b" has an empty identifier between its
// dots.
TEST(SemVer, ParsesStrictlyAndOrders) {
  for (std::string_view bad :
       {"1.4", "1", "", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3.4", "a.b.c", "1.2.3-a..b"})
    EXPECT_FALSE(parse_version(bad).ok()) << bad;
  EXPECT_EQ(ver("1.2.3-rc.1+build.5").to_string(), "1.2.3-rc.1+build.5");
  // Ascending by precedence, the example list of Semantic Versioning.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.1.0",       "2.0.0",         "10.0.0"};
  // Each neighbouring pair is compared in both directions. The list catches comparison as plain
  // text: beta.2 comes before beta.11 and 2.0.0 before 10.0.0 only when numbers are compared as
  // numbers. It also needs alpha.1 before alpha.beta, and 1.0.0 after its own pre-releases.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_TRUE(compare_versions(ver(order[i]), ver(order[i + 1])) < 0) << order[i] << " < " << order[i + 1];
    EXPECT_TRUE(compare_versions(ver(order[i + 1]), ver(order[i])) > 0);
  }
  // Build metadata has no rank in Semantic Versioning, so only the final tie-break can tell these
  // two apart.
  EXPECT_TRUE(compare_versions(ver("1.2.0+5"), ver("1.2.0+6")) != 0);
  EXPECT_TRUE(compare_versions(ver("1.2.0"), ver("1.2.0")) == 0);
}

TEST(DateTimes, Rfc3339) {
  auto t = parse_rfc3339("2024-05-01T10:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->to_string(), "2024-05-01T10:00:00Z");
  // Takes a leap day, a lower-case "t", second 60, a fraction and a negative offset at once.
  // Writing it back gives a capital "T" and drops the fraction's trailing zero, so .250 becomes
  // .25, but the offset stays and the time is not converted to UTC.
  auto o = parse_rfc3339("2024-02-29t23:59:60.250-05:30");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->to_string(), "2024-02-29T23:59:60.25-05:30");
  // 2023 has no 29 February, hour 24 is out of range, and "+0200" lacks its colon. A date alone, a
  // time without an offset and text after the "Z" are refused too.
  for (std::string_view bad : {"2024-05-01", "2023-02-29T00:00:00Z", "2024-05-01T10:00:00", "2024-05-01T24:00:00Z",
                               "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00Zx"})
    EXPECT_FALSE(parse_rfc3339(bad).ok()) << bad;
}

// Scheme and host become lower case, the default port 443 is dropped while 8443 stays, and dot
// segments are resolved. Braces are percent-encoded in the path but left alone in the query, so an
// endpoint template can hold placeholders in two spellings after parsing.
TEST(Urls, Normalise) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"HTTPS://Example.COM:443/a/{{target}}/b?v={{current_version}}",
       "https://example.com/a/%7B%7Btarget%7D%7D/b?v={{current_version}}"},
      {"https://h/x/../y/./z", "https://h/y/z"},
      {"https://h", "https://h/"},
      {"https://h:8443/p q", "https://h:8443/p%20q"},
      {"wss://h/", "wss://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(url(c.in).text, c.out) << c.in;
  for (std::string_view bad : {"/relative", "https://", "https://h:99999/", "https://h\xc3\xa9/"})
    EXPECT_FALSE(parse_url(bad).ok()) << bad;
  // The plus sign, the control byte and both bytes of the non-ASCII letter are encoded, while
  // digits and dots pass unchanged.
  EXPECT_EQ(percent_encode_control_plus("1.2.0+5\x01\xc3\xa9"), "1.2.0%2B5%01%C3%A9");
}

TEST(UpdaterConfig, Reading) {
  auto only = read_updater_config(json(R"({"pubkey":"k"})"));
  ASSERT_TRUE(only.ok()) << only.error();
  EXPECT_TRUE(only->endpoints.empty());
  // The flags are joined by "or", so one that defaulted to true would fail this line. Leaving out
  // a setting must not loosen a check.
  EXPECT_FALSE(only->dangerous_insecure_transport_protocol || only->dangerous_accept_invalid_certs ||
               only->dangerous_accept_invalid_hostnames || only->require_signed_version || only->allow_downgrades);
  EXPECT_FALSE(only->windows.has_value());

  for (auto text : {R"({"pubkey":"k","allow-downgrades":true})", R"({"pubkey":"k","allowDowngrades":true})"}) {
    auto c = read_updater_config(json(text));
    ASSERT_TRUE(c.ok()) << text;
    EXPECT_TRUE(c->allow_downgrades);
  }
  // The configuration may also be an array, read by position: the endpoints stand fourth and the
  // key fifth. The order of the fields is therefore part of the accepted format.
  auto arr = read_updater_config(json(R"([false,false,false,["https://a/"],"k",false,true])"));
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_TRUE(arr->allow_downgrades);
  ASSERT_EQ(arr->endpoints.size(), 1u);

  // The install mode may be written as an object with the variant as its only key and null as its
  // value, besides the plain string form.
  auto quiet = read_updater_config(json(R"({"pubkey":"k","windows":{"installMode":{"quiet":null}}})"));
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  EXPECT_EQ(quiet->windows->install_mode, WindowsUpdateInstallMode::Quiet);
  auto args = read_updater_config(json(R"({"pubkey":"k","windows":{"installerArgs":["/S"]}})"));
  ASSERT_TRUE(args.ok());
  // Giving installer arguments without a mode leaves the mode at Passive.
  EXPECT_EQ(args->windows->install_mode, WindowsUpdateInstallMode::Passive);
  auto insecure = read_updater_config(
      json(R"({"pubkey":"k","endpoints":["http://a/"],"dangerousInsecureTransportProtocol":true})"));
  EXPECT_TRUE(insecure.ok());
  // An unknown key is ignored and does not fail the configuration, so a misspelt setting has no
  // effect.
  EXPECT_TRUE(read_updater_config(json(R"({"pubkey":"k","dangerusFlag":1})")).ok());

  // Both spellings of one setting count as a duplicate, and a single http endpoint refuses the
  // whole list even beside an https one. Variant names are case-sensitive, so "Passive" is
  // unknown. Only the start of each message is compared, leaving the rest free to give details.
  struct Bad {
    const char* text;
    const char* starts;
  } bad[] = {
      {R"({"pubkey":"k","allowDowngrades":true,"allow-downgrades":true})", "duplicate field `allowDowngrades`"},
      {R"({"endpoints":[]})", "missing field `pubkey`"},
      {R"({"pubkey":"k","endpoints":["https://a/","http://b/"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"({"pubkey":"k","windows":{"installMode":"Passive"}})", "unknown variant `Passive`"},
      {R"({"pubkey":"k","endpoints":["not a url"]})", "invalid value"},
      {R"({"pubkey":1})", "invalid type"},
      {R"("x")", "invalid type"},
  };
  for (const auto& b : bad) {
    auto c = read_updater_config(json(b.text));
    ASSERT_FALSE(c.ok()) << b.text;
    EXPECT_TRUE(c.error().starts_with(b.starts)) << c.error();
  }
}

TEST(UpdaterPlugin, RegistersStateOrRefusesNamingTheKey) {
  UpdaterPluginBuilder b;
  b.pubkey = "builder-key";
  b.installer_args = {"/extra"};
  auto plugin = build_updater_plugin(b);
  EXPECT_EQ(plugin.name(), "updater");
  // The key set on the builder does not make up for one missing from the configuration: the
  // configuration must be valid by itself before the builder's values are applied.
  auto refused = plugin.initialize(json(R"({"windows":null})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("plugins.updater"), std::string::npos);
  EXPECT_NE(refused.error().find("missing field `pubkey`"), std::string::npos);
  // The refused initialisation left no state to register, so setup reports failure even though the
  // callback would return true.
  EXPECT_FALSE(plugin.setup([](auto) { return true; }));

  ASSERT_TRUE(plugin.initialize(json(R"({"pubkey":"k","windows":{"installerArgs":["/S"]}})")).ok());
  std::shared_ptr<const UpdaterState> got;
  // The callback stands in for the program's state store and keeps the shared state for the checks
  // below.
  EXPECT_TRUE(plugin.setup([&](auto s) {
    got = s;
    return true;
  }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config.pubkey, "builder-key");
  // The builder's key replaces the configured one, but its installer arguments are appended after
  // the configured ones.
  EXPECT_EQ(got->config.windows->installer_args, (std::vector<std::string>{"/S", "/extra"}));
}

// Absent values are written as null and not left out, so a reader finds the same fields each time.
// The raw JSON comes out with its keys sorted, "a" before "b", whatever order it was read in.
// Finished is the one event with no "data" member.
TEST(UpdaterRecords, MetadataAndDownloadEvents) {
  EXPECT_EQ(
      write_update_metadata({7, "1.0.0", "1.1.0", std::nullopt, std::nullopt, json(R"({"b":1,"a":[2]})")}),
      R"({"rid":7,"currentVersion":"1.0.0","version":"1.1.0","date":null,"body":null,"rawJson":{"a":[2],"b":1}})");
  EXPECT_EQ(write_download_event(DownloadStarted{}), R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(write_download_event(DownloadStarted{12}), R"({"event":"Started","data":{"contentLength":12}})");
  EXPECT_EQ(write_download_event(DownloadProgress{5}), R"({"event":"Progress","data":{"chunkLength":5}})");
  EXPECT_EQ(write_download_event(DownloadFinished{}), R"({"event":"Finished"})");
}

UpdaterOptions options_with(std::string_view config_text) {
  auto c = read_updater_config(json(config_text));
  EXPECT_TRUE(c.ok());
  UpdaterState state;
  state.config = c.ok() ? *c : UpdaterConfig{};
  return updater_options_from_state(state, ProgramInfo{ver("1.2.0"), std::nullopt});
}

// Stands in for the lookup of the running executable, so the expected install path does not depend
// on where the test runs.
Result<std::filesystem::path, std::string> exe_ok() { return std::filesystem::path("/opt/talvir/talvir"); }

TEST(UpdaterOptions, EndpointsAndBuild) {
  auto o = options_with(R"({"pubkey":"k","endpoints":["https://conf/"]})");
  auto mixed = set_update_endpoints(o, {url("https://a/"), url("http://b/")});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().kind, K::InsecureEndpoint);
  // "httpsx" begins with "https", so a check of the prefix alone would let it through. A "wss"
  // address is refused as well, though it parses as a URL.
  for (auto scheme : {"httpsx://a/", "wss://a/"}) EXPECT_FALSE(set_update_endpoints(o, {url(scheme)}).ok()) << scheme;
  auto insecure = options_with(R"({"pubkey":"k","dangerousInsecureTransportProtocol":true})");
  EXPECT_TRUE(set_update_endpoints(insecure, {url("https://a/"), url("http://b/")}).ok());

  // An empty list that was set replaces the configured one.
  auto empty = set_update_endpoints(o, {});
  ASSERT_TRUE(empty.ok());
  auto none = build_updater(*empty, exe_ok);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, K::NoEndpoints);

  auto conf = build_updater(o, exe_ok);
  ASSERT_TRUE(conf.ok());
  ASSERT_EQ(conf->endpoints.size(), 1u);
  EXPECT_EQ(conf->endpoints[0].text, "https://conf/");
  EXPECT_EQ(conf->install_path, "/opt/talvir/talvir");
  EXPECT_EQ(conf->arch, "x86_64");

  o.program_path = "/apps/T.AppImage";
  // The executable lookup fails here while a program path is set, and the build still ends in an
  // Io error. The path set on the options replaces the result of the lookup but does not skip it,
  // as the last line shows with a lookup that works.
  auto io = build_updater(o, [] { return Result<std::filesystem::path, std::string>(err(std::string("ENOENT"))); });
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().kind, K::Io);
  EXPECT_EQ(build_updater(o, exe_ok)->install_path, "/apps/T.AppImage");
}

TEST(UpdaterOptions, DowngradeRule) {
  auto o = options_with(R"({"pubkey":"k","allowDowngrades":true})");
  ASSERT_TRUE(o.version_rule);
  // Offers a version to a program at 1.2.0. With downgrades allowed the rule takes whatever
  // differs: the older 1.1.0, and 1.2.0+7, which differs only in build metadata. The running
  // version itself is refused, or it would be installed again and again.
  auto offered = [&](std::string_view v) { return (*o.version_rule)(ver("1.2.0"), RemoteRelease{ver(v), {}, {}, {}}); };
  EXPECT_TRUE(offered("1.1.0"));
  EXPECT_TRUE(offered("1.2.0+7"));
  EXPECT_FALSE(offered("1.2.0"));
  // Without the setting no rule is stored at all, so code that uses the options must test for one
  // before calling it.
  EXPECT_FALSE(options_with(R"({"pubkey":"k"})").version_rule);

  UpdaterState state;
  state.config.allow_downgrades = true;
  auto never = std::make_shared<const std::function<bool(const Version&, const RemoteRelease&)>>(
      [](const Version&, const RemoteRelease&) { return false; });
  state.version_rule = never;
  // Compares the shared pointers and not what the rules answer: the rule already in the state is
  // handed on as the same object and wins over allow_downgrades.
  EXPECT_EQ(updater_options_from_state(state, {ver("1.0.0"), std::nullopt}).version_rule, never);
}

TEST(RemoteRelease, Reading) {
  auto dynamic = read_remote_release(json(R"({"version":"v1.4.0","url":"https://d/p.deb","signature":"s"})"));
  ASSERT_TRUE(dynamic.ok()) << dynamic.error().to_string();
  EXPECT_EQ(dynamic->version.to_string(), "1.4.0");
  EXPECT_TRUE(std::holds_alternative<ReleaseDynamic>(dynamic->data));
  // "name" is accepted in place of "version", and leading "v"s are dropped however many there are.
  auto named = read_remote_release(json(R"({"name":"vv1.4.0","url":"https://d/p.deb","signature":"s"})"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->version.to_string(), "1.4.0");
  auto both = read_remote_release(json(
      R"({"platforms":{"linux-x86_64":{"url":"https://m/","signature":"m"}},"version":"1.0.0","url":"https://d/","signature":"s","pub_date":"2024-05-01T10:00:00Z"})"));
  ASSERT_TRUE(both.ok());
  ASSERT_TRUE(std::holds_alternative<ReleaseStatic>(both->data));
  EXPECT_EQ(release_platform_url(*both, "linux-x86_64")->text, "https://m/");
  EXPECT_EQ(both->pub_date->to_string(), "2024-05-01T10:00:00Z");
  auto arr = read_remote_release(json(R"(["1.0.0",null,null,null,"https://d/","s"])"));
  EXPECT_TRUE(arr.ok());

  // "name" beside "version" counts as a duplicate of the same field. Without platforms, the url
  // and the signature are each required by name. An array must have exactly six elements: two are
  // too few and a seventh is trailing data.
  struct Bad {
    const char* text;
    const char* contains;
  } bad[] = {
      {R"({"version":"1.0.0","name":"1.0.0","url":"https://d/","signature":"s"})", "duplicate field `version`"},
      {R"({"version":"1.4","url":"https://d/","signature":"s"})", "unexpected end of input"},
      {R"({"version":140,"url":"https://d/","signature":"s"})", "invalid type"},
      {R"({"version":"1.0.0"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://d/"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://d/","signature":"s","pub_date":"2024-05-01"})",
       "invalid value for `pub_date`: "},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://m/"}}})", "missing field `signature`"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":1}})", "struct ReleaseManifestPlatform"},
      {R"(["1.0.0",null])", "struct InnerRemoteRelease with 6 elements"},
      {R"(["1.0.0",null,null,null,"https://d/","s",1])", "trailing characters"},
      {R"(5)", "struct InnerRemoteRelease"},
  };
  for (const auto& b : bad) {
    auto r = read_remote_release(json(b.text));
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().to_string().find(b.contains), std::string::npos) << r.error().to_string();
  }
}

TEST(RemoteRelease, TargetLookup) {
  // Builds a manifest with a single platform entry under the given key, so a successful lookup can
  // only have found that one.
  auto with = [](std::string_view key) {
    return *read_remote_release(json(std::string(R"({"version":"1.0.0","platforms":{")") + std::string(key) +
                                     R"(":{"url":"https://m/","signature":"sig"}}})"));
  };
  // Without a fixed target the installer kind sets the order: Deb tries "linux-x86_64-deb" and
  // then "linux-x86_64", while None tries only the plain name. A package of another kind is never
  // taken, as the rpm row shows. A fixed target has no fallback, and the error names it alone.
  struct Case {
    const char* key;
    std::optional<std::string> fixed;
    InstallerKind kind;
    bool found;
    std::vector<std::string> tried;  // when not found and not fixed
  } cases[] = {
      {"linux-x86_64", std::nullopt, InstallerKind::Deb, true, {}},
      {"linux-x86_64-deb", std::nullopt, InstallerKind::Deb, true, {}},
      {"linux-x86_64-rpm", std::nullopt, InstallerKind::Deb, false, {"linux-x86_64-deb", "linux-x86_64"}},
      {"linux-x86_64-deb", std::nullopt, InstallerKind::None, false, {"linux-x86_64"}},
      {"custom", std::string("custom"), InstallerKind::Deb, true, {}},
      {"linux-x86_64", std::string("custom"), InstallerKind::Deb, false, {}},
  };
  for (const auto& c : cases) {
    auto r = find_update_target(c.fixed, with(c.key), c.kind);
    EXPECT_EQ(r.ok(), c.found) << c.key;
    if (r.ok()) {
      EXPECT_EQ(r->signature, "sig");
    } else if (c.fixed) {
      EXPECT_EQ(r.error().kind, K::PlatformMissing);
      EXPECT_EQ(r.error().text, *c.fixed);
    } else {
      EXPECT_EQ(r.error().kind, K::FallbackPlatformsMissing);
      EXPECT_EQ(r.error().items, c.tried);
    }
  }
}

TEST(BundleMarker, UnpackagedBuildKeepsThePlaceholderAndOnlyWholeValuesCount) {
  // Only the packaging step writes a kind: a build from a checkout replaces
  // its own file on update.
  EXPECT_EQ(bundle_type_marker(), kBundleMarkerPlaceholder);
  // The unchanged placeholder is read as AppImage, the same answer that an unrecognised value gets
  // further down.
  EXPECT_EQ(current_bundle_type(), BundleType::AppImage);
  set_bundle_type_override(BundleType::Deb);
  EXPECT_EQ(current_bundle_type(), BundleType::Deb);
  // Unknown removes the override and does not become the type itself. Without this reset, later
  // tests in the same process would still see Deb.
  set_bundle_type_override(BundleType::Unknown);
  EXPECT_EQ(current_bundle_type(), BundleType::AppImage);
  EXPECT_EQ(bundle_type_from_marker(kBundleMarkerDeb), BundleType::Deb);
  EXPECT_EQ(bundle_type_from_marker(kBundleMarkerRpm), BundleType::Rpm);
  EXPECT_EQ(bundle_type_from_marker("TALVIR-BUNDLE-KIND-MARK:MSI"), BundleType::AppImage);
  // A cut-off "DE" and a longer "DEBX" must not pass for DEB, so the marker is matched as a whole
  // value.
  EXPECT_EQ(bundle_type_from_marker("TALVIR-BUNDLE-KIND-MARK:DE"), BundleType::AppImage);
  EXPECT_EQ(bundle_type_from_marker("TALVIR-BUNDLE-KIND-MARK:DEBX"), BundleType::AppImage);
}

TEST(EndpointTemplates, BothSpellingsAndOnlyTheVersionEncoded) {
  // Parsing has already encoded the braces in the path but not in the query, so this one template
  // holds both spellings. In the filled query the version's "+" is written %2B, because a bare
  // plus there is commonly read as a space.
  auto u = url("https://h/feed/{{target}}/{{arch}}/{{bundle_type}}.json?v={{current_version}}");
  EXPECT_EQ(fill_endpoint_template(u.text, ver("1.2.0+5"), "linux", "x86_64", BundleType::Deb),
            "https://h/feed/linux/x86_64/deb.json?v=1.2.0%2B5");
}

}  // namespace updater_test
}  // namespace talvir::updater
