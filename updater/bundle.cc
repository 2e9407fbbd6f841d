#include "updater/bundle.h"

namespace talvir::updater {
namespace {

// Kept in the binary and read through a volatile view so that the compiler
// never folds the shipped value into its readers: the packager's bytes must
// be what is read.
[[gnu::used]] const char kMarker[kBundleMarkerSize + 1] = "TALVIR-BUNDLE-KIND-MARK:DEB";

}  // namespace

std::string_view bundle_type_marker() {
  static const std::string field = [] {
    std::string s(kBundleMarkerSize, '\0');
    const volatile char* p = kMarker;
    for (size_t i = 0; i < kBundleMarkerSize; ++i) s[i] = p[i];
    return s;
  }();
  return field;
}

BundleType bundle_type_from_marker(std::string_view field) {
  if (field.size() != kBundleMarkerSize) return BundleType::AppImage;
  if (field == kBundleMarkerDeb) return BundleType::Deb;
  if (field == kBundleMarkerRpm) return BundleType::Rpm;
  return BundleType::AppImage;
}

BundleType current_bundle_type() { return bundle_type_from_marker(bundle_type_marker()); }

}  // namespace talvir::updater
