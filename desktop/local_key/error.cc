/*
 * Turns an error code into its fixed text, with the code's number as the index.
 */
#include "desktop/local_key/error.h"

#include <array>

namespace talvir::desktop::local_key {

std::string_view local_key_error_text(LocalKeyError e) {
  // The order has to follow the numbers of the enum: kDiskFull = 15 picks the last entry.
  // "test_injected_crash" keeps its place because without it "disk_full" would slip to 14.
  static constexpr std::array<std::string_view, 16> kTexts = {
      "installation_metadata_missing",
      "installation_metadata_corrupt",
      "installation_metadata_write_failed",
      "installation_scope_mismatch",
      "layout_conflict",
      "keyring_unavailable",
      "key_missing_with_data",
      "key_material_changed",
      "corpus_unreadable",
      "migration_incomplete",
      "lifecycle_corrupt",
      "data_dir_busy",
      "detach_conflict",
      "durability_failure",
      "test_injected_crash",
      "disk_full",
  };
  return kTexts[static_cast<size_t>(e)];
}

}  // namespace talvir::desktop::local_key
