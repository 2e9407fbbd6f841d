#include "updater/bundle.h"

#include <atomic>

namespace talvir::updater {
namespace {

// Kept in the binary and read through a volatile view so that the compiler
// never folds the shipped value into its readers: the packager's bytes must
// be what is read.
[[gnu::used]] const char kMarker[kBundleMarkerSize + 1] = "TALVIR-BUNDLE-KIND-MARK:___";

std::atomic<BundleType> bundle_type_override{BundleType::Unknown};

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

BundleType current_bundle_type() {
  BundleType o = bundle_type_override.load();
  return o != BundleType::Unknown ? o : bundle_type_from_marker(bundle_type_marker());
}

void set_bundle_type_override(BundleType b) { bundle_type_override.store(b); }

}  // namespace talvir::updater
