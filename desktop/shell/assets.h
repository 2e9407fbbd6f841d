#pragma once
// The page's files as they are carried inside the program: an exact-match
// table from path key ("/index.html") to a brotli stream, decoded afresh for
// every request.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace talvir::desktop::shell {

struct AssetEntry {
  std::string_view key;  // begins with "/"
  ByteView brotli;
  size_t decoded_size = 0;
};

struct ServedAsset {
  std::string_view key;
  std::string_view content_type;
  Bytes body;
};

class PageAssets {
 public:
  PageAssets() = default;
  // `table` must be sorted by key (the generator writes it so).
  // The hashes are content-security sources ("'sha256-…'") of the scripts
  // and style sheets written inline in the page's documents.
  PageAssets(std::span<const AssetEntry> table, std::vector<std::string> script_source_hashes,
             std::vector<std::string> style_source_hashes = {});

  // The entry a request path resolves to, or nullptr.
  const AssetEntry* lookup(std::string_view request_path) const;
  // Looks the path up and decodes its stream; nullopt when nothing is found
  // or the stream does not decode.
  std::optional<ServedAsset> serve(std::string_view request_path) const;

  std::span<const AssetEntry> entries() const { return table_; }
  const std::vector<std::string>& script_source_hashes() const { return script_source_hashes_; }
  const std::vector<std::string>& style_source_hashes() const { return style_source_hashes_; }

 private:
  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> table_;
  std::vector<std::string> script_source_hashes_;
  std::vector<std::string> style_source_hashes_;
};

// Percent-decodes `s`; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view s);
// Decodes a brotli stream with 4 KiB work buffers into a buffer whose first
// capacity is `first_capacity`.
Result<Bytes, std::string> brotli_decode(ByteView stream, size_t first_capacity);
// Content type chosen from the file name, then from the leading bytes.
std::string_view content_type_for(std::string_view key, ByteView content);

// Policy sent with every app-scheme response: only the program's own files,
// and of what is written inline in its documents only the script and style
// whose hashes `assets` carries.
std::string content_security_policy(const PageAssets* assets);

// The page built into this program (generated at build time).
PageAssets embedded_page_assets();

}  // namespace talvir::desktop::shell
