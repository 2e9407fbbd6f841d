// Build-time tool: checks the translation tables and writes them into a C++
// source as byte arrays, so the program carries them and reads nothing from disk.
//
// usage: embed_tables <out.cc> <table.json>...   (tables in locale index order;
// the first is the reference every other table is compared with)
//
// A table must be one JSON object of non-empty texts without repeated keys,
// hold the reference's keys in the reference's order, and use in every text
// the same placeholders ("{name}") as the reference text of that key.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Collects the members of one flat object of strings; anything else is an error.
class FlatObjectReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Entries entries;
  std::string error;

  bool null() override { return fail("a value that is not a text"); }
  bool boolean(bool) override { return fail("a value that is not a text"); }
  bool number_integer(number_integer_t) override { return fail("a value that is not a text"); }
  bool number_unsigned(number_unsigned_t) override { return fail("a value that is not a text"); }
  bool number_float(number_float_t, const string_t&) override { return fail("a value that is not a text"); }
  bool binary(binary_t&) override { return fail("a value that is not a text"); }
  bool string(string_t& val) override {
    if (depth_ != 1 || !have_key_) return fail("a text outside the table object");
    entries.back().second = val;
    have_key_ = false;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ != 0 || started_) return fail("a nested object");
    ++depth_;
    started_ = true;
    return true;
  }
  bool key(string_t& val) override {
    if (!seen_.insert(val).second) return fail("the repeated key \"" + val + "\"");
    entries.emplace_back(val, std::string());
    have_key_ = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return fail("an array"); }
  bool end_array() override { return fail("an array"); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail("a syntax error at byte " + std::to_string(position) + ": " + ex.what());
  }

  bool ok() const { return error.empty() && started_ && depth_ == 0; }

 private:
  bool fail(const std::string& what) {
    if (error.empty()) error = what;
    return false;
  }
  int depth_ = 0;
  bool started_ = false;
  bool have_key_ = false;
  std::set<std::string> seen_;
};

std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    std::size_t end = open + 1;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_')) ++end;
    if (end > open + 1 && end < text.size() && text[end] == '}') out.insert(text.substr(open, end - open + 1));
  }
  return out;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int complain(const std::string& path, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", path.c_str(), what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <out.cc> <table.json>...\n", argv[0]);
    return 2;
  }
  const std::string out_path = argv[1];
  std::vector<std::string> texts;
  Entries reference;
  for (int i = 2; i < argc; ++i) {
    const std::string path = argv[i];
    std::string text;
    if (!read_file(path, text)) return complain(path, "cannot be read");
    FlatObjectReader reader;
    nlohmann::json::sax_parse(text, &reader);
    if (!reader.ok()) return complain(path, "not a flat object of texts: " + reader.error);
    for (const auto& [key, value] : reader.entries) {
      if (value.empty()) return complain(path, "empty text for \"" + key + "\"");
    }
    if (i == 2) {
      reference = reader.entries;
    } else {
      if (reader.entries.size() != reference.size()) {
        return complain(path, std::to_string(reader.entries.size()) + " keys, the reference has " +
                                  std::to_string(reference.size()));
      }
      for (std::size_t k = 0; k < reference.size(); ++k) {
        const auto& [key, value] = reader.entries[k];
        if (key != reference[k].first) {
          return complain(path,
                          "key " + std::to_string(k) + " is \"" + key + "\", expected \"" + reference[k].first + "\"");
        }
        if (placeholders(value) != placeholders(reference[k].second)) {
          return complain(path, "placeholders of \"" + key + "\" differ from the reference");
        }
      }
    }
    texts.push_back(std::move(text));
  }

  std::ostringstream cc;
  cc << "// Generated by i18n/tools/embed_tables.cc from i18n/locales/*.json. Do not edit.\n"
     << "#include \"i18n/embedded_tables.h\"\n\n"
     << "namespace talvir::i18n::detail {\nnamespace {\n\n";
  for (std::size_t t = 0; t < texts.size(); ++t) {
    cc << "const unsigned char kTable" << t << "[] = {";
    const std::string& text = texts[t];
    for (std::size_t b = 0; b < text.size(); ++b) {
      if (b % 16 == 0) cc << "\n   ";
      char buf[8];
      std::snprintf(buf, sizeof buf, " 0x%02x,", static_cast<unsigned char>(text[b]));
      cc << buf;
    }
    cc << "\n};\n\n";
  }
  cc << "}  // namespace\n\nstd::string_view embedded_table(std::size_t index) {\n  switch (index) {\n";
  for (std::size_t t = 0; t < texts.size(); ++t) {
    cc << "    case " << t << ":\n      return {reinterpret_cast<const char*>(kTable" << t << "), sizeof kTable" << t
       << "};\n";
  }
  cc << "    default:\n      return {};\n  }\n}\n\n}  // namespace talvir::i18n::detail\n";

  // Write beside the target and rename, so an interrupted build never leaves
  // a half-written source behind.
  const std::string tmp = out_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << cc.str();
    out.flush();
    if (!out) return complain(tmp, "cannot be written");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out_path, ec);
  if (ec) return complain(out_path, "cannot be replaced: " + ec.message());
  return 0;
}
