/*
 * Tests path lookup, brotli decoding, percent decoding and the policy text, on small tables
 * compressed here and on the embedded page. compress makes the streams, Fixture joins them to keys
 * in a table, and the tests ask PageAssets or the free functions for results. Views run through
 * all of it: PageAssets views the table, whose entries view the key strings and streams, so the
 * owners must outlive it.
 */
#include "desktop/shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvir::desktop::shell {
namespace assets_test {

Bytes compress(std::string_view s) {
  Bytes out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  // n goes in as the capacity of out and comes back as the compressed length.
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

// A page like the real one: a document, a script and a style sheet, plus a
// nested document to see the "/index.html" fallback of folders.
struct Fixture {
  // Must stay in key order, since lookup relies on a binary search and Fixture does not sort.
  std::vector<std::pair<std::string, std::string>> files = {
      {"/assets/index-Ab1.css", "body{color:red}"},
      {"/assets/index-Cd2.js", "console.log(1)"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/help.html", "<p>help</p>"},
      {"/index.html", "<!doctype html><html></html>"},
  };
  std::vector<Bytes> streams;
  std::vector<AssetEntry> table;
  PageAssets assets;
  Fixture() {
    for (auto& [k, v] : files) streams.push_back(compress(v));
    for (size_t i = 0; i < files.size(); ++i) table.push_back({files[i].first, streams[i], files[i].second.size()});
    // Comes last because the span points at the storage of table, which a further push_back could
    // move.
    assets = PageAssets(table, {});
  }
  std::string served(std::string_view path) {
    auto a = assets.serve(path);
    return a ? to_string(a->body) : std::string("<none>");
  }
};

TEST(PageAssets, LookupFollowsTheFallbackOrder) {
  Fixture f;
  // Among the cases, /%61ssets/index-Cd2.js decodes to an exact key, /help misses /help and then
  // finds /help.html, and /no/such/file.png misses its three own candidates and ends at
  // /index.html.
  struct Case {
    std::string_view path, key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/assets/index-Ab1.css", "/assets/index-Ab1.css"},
      {"/assets/index%2DAb1.css", "/assets/index-Ab1.css"},  // '-' percent-encoded
      {"/%61ssets/index-Cd2.js", "/assets/index-Cd2.js"},
      {"/help", "/help.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/no/such/file.png", "/index.html"},
      {"/assets/INDEX-Ab1.css", "/index.html"},  // keys match exactly
  };
  for (const Case& c : cases) {
    const AssetEntry* e = f.assets.lookup(c.path);
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(e->key, c.key) << c.path;
  }
}

TEST(PageAssets, ServesDecodedBytesWithTheirType) {
  Fixture f;
  auto css = f.assets.serve("/assets/index-Ab1.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(to_string(css->body), "body{color:red}");
  EXPECT_EQ(css->content_type, "text/css");
  auto js = f.assets.serve("/assets/index-Cd2.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->content_type, "text/javascript");
  EXPECT_EQ(f.served("/"), "<!doctype html><html></html>");
  EXPECT_EQ(f.assets.serve("/")->content_type, "text/html");
}

TEST(PageAssets, NothingFoundWithoutADocument) {
  Bytes s = compress("x");
  // Without /index.html in the table, the last fallback of lookup fails too.
  AssetEntry only[] = {{"/a.js", s, 1}};
  PageAssets assets(only, {});
  EXPECT_NE(assets.lookup("/a.js"), nullptr);
  EXPECT_EQ(assets.lookup("/b.js"), nullptr);
  EXPECT_FALSE(assets.serve("/b.js"));
}

TEST(PageAssets, AStreamThatDoesNotDecodeIsNotServed) {
  Bytes good = compress("<html>");
  Bytes bad = good;
  // Half a stream leaves the decoder wanting more input when none is left, which counts as a
  // failure.
  bad.resize(bad.size() / 2);
  AssetEntry table[] = {{"/broken.js", bad, 100}, {"/index.html", good, 6}};
  PageAssets assets(table, {});
  EXPECT_FALSE(assets.serve("/broken.js"));
  EXPECT_EQ(to_string(assets.serve("/")->body), "<html>");
}

TEST(Brotli, DecodesAcrossManyWorkBuffers) {
  std::string big;
  // The largest product, 99999 * 7919 = 791892081, still fits a 32-bit int. The text must compress
  // to more than one 4096-byte input buffer, which is asserted below.
  for (int i = 0; i < 100000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  Bytes z = compress(big);
  ASSERT_GT(z.size(), 4096u);
  auto out = brotli_decode(z, z.size());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(to_string(*out), big);
}

TEST(Brotli, RefusesGarbageAndTrailingBytes) {
  Bytes garbage = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(brotli_decode(garbage, 8).ok());
  Bytes z = compress("hello");
  // The stream itself still ends properly, but one byte stays unread in the input buffer, and that
  // alone makes the call fail.
  z.push_back(0);
  EXPECT_FALSE(brotli_decode(z, z.size()).ok());
  // With no input at all the loop ends before the decoder runs.
  EXPECT_FALSE(brotli_decode({}, 0).ok());
}

TEST(PercentDecode, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(percent_decode_lossy("a%20b"), "a b");
  EXPECT_EQ(percent_decode_lossy("%C3%BC"), "\xC3\xBC");
  EXPECT_EQ(percent_decode_lossy("%FFx"), "\xEF\xBF\xBDx");
  EXPECT_EQ(percent_decode_lossy("%C3"), "\xEF\xBF\xBD");
  // After 0xED the second byte may be at most 0x9F, so 0xA0 fails and the three bytes are replaced
  // one by one.
  EXPECT_EQ(percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(percent_decode_lossy("100%"), "100%");
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
}

TEST(PageAssets, EmbeddedPageHasItsDocument) {
  PageAssets page = embedded_page_assets();
  auto doc = page.serve("/");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->key, "/index.html");
  EXPECT_NE(to_string(doc->body).find("<div id=\"root\">"), std::string::npos);
  for (const AssetEntry& e : page.entries()) {
    auto d = brotli_decode(e.brotli, e.brotli.size());
    ASSERT_TRUE(d.ok()) << e.key;
    // Serving does not use decoded_size, so this check is what ties it to the stream.
    EXPECT_EQ(d->size(), e.decoded_size) << e.key;
  }
}

TEST(ContentSecurityPolicy, AllowsOnlyTheInlineScriptAndStyleWhoseHashesThePageCarries) {
  const PageAssets with({}, {"'sha256-script='"}, {"'sha256-style='"});
  const PageAssets without({}, {});
  struct Case {
    const PageAssets* assets;
    std::string script_src, style_src;
  };
  // The semicolon that closes each expected text shows that no further source follows.
  for (const Case& c : {Case{&with, "script-src 'self' 'sha256-script=';", "style-src 'self' 'sha256-style=';"},
                        Case{&without, "script-src 'self';", "style-src 'self';"},
                        Case{nullptr, "script-src 'self';", "style-src 'self';"}}) {
    const std::string policy = content_security_policy(c.assets);
    EXPECT_NE(policy.find(c.script_src), std::string::npos) << policy;
    EXPECT_NE(policy.find(c.style_src), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    // rfind from position 0 can match only at the very start.
    EXPECT_EQ(policy.rfind("default-src 'none'; ", 0), 0u) << policy;
  }
}

}  // namespace assets_test
}  // namespace talvir::desktop::shell
