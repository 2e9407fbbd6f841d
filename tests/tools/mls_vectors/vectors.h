#pragma once
// Runs the MLS interop vector files (tree validation, tree operations,
// TreeKEM, welcome, passive client) against mls/protocol. Cases that need
// what this layer does not do (PSKs, external commits, other suites) count
// as unsupported.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvir::mls::vectors {

enum class Outcome { kPassed, kFailed, kUnsupported };

struct CaseResult {
  Outcome outcome = Outcome::kPassed;
  std::string note;  // why it failed or is unsupported
};

struct FileResult {
  size_t passed = 0;
  size_t failed = 0;
  size_t unsupported = 0;
  std::vector<std::string> notes;  // "case N: ..." for failed and unsupported cases
  std::string error;               // the file could not be read at all
};

// Picks the vector kind from the fields of the cases.
FileResult run_cases(const nlohmann::json& cases);
FileResult run_file(const std::string& path);

CaseResult run_tree_validation(const nlohmann::json& c);
CaseResult run_tree_operations(const nlohmann::json& c);
CaseResult run_treekem(const nlohmann::json& c);
CaseResult run_welcome(const nlohmann::json& c);
CaseResult run_passive_client(const nlohmann::json& c);

}  // namespace talvir::mls::vectors
