#pragma once
// The package type of this installation, as recorded in the program by the
// packaging step: a 27-byte field (a 24-byte prefix and three capital
// letters) in read-only data that the packager overwrites in place. A build
// that was not packaged keeps the placeholder and counts as an AppImage.
#include <string_view>

#include "updater/release.h"

namespace talvir::updater {

inline constexpr size_t kBundleMarkerSize = 27;
inline constexpr std::string_view kBundleMarkerPrefix = "TALVIR-BUNDLE-KIND-MARK:";
inline constexpr std::string_view kBundleMarkerDeb = "TALVIR-BUNDLE-KIND-MARK:DEB";
inline constexpr std::string_view kBundleMarkerRpm = "TALVIR-BUNDLE-KIND-MARK:RPM";
// What the build leaves; scripts/package.sh finds it, exactly once, in the
// program file and writes the Debian value over it.
inline constexpr std::string_view kBundleMarkerPlaceholder = "TALVIR-BUNDLE-KIND-MARK:___";

// The field as it is in this program.
std::string_view bundle_type_marker();
// Debian and RPM values give Deb and Rpm; anything else (other kinds, the
// placeholder, a field of another length) is an AppImage.
BundleType bundle_type_from_marker(std::string_view field);
// What the shell reports for the running program: the marker's kind, or the
// override when one is set.
BundleType current_bundle_type();
// Test runs only: the kind the program checks for and installs as, in place
// of its marker's; Unknown goes back to the marker. Set before the threads
// that read it start.
void set_bundle_type_override(BundleType b);

}  // namespace talvir::updater
