#pragma once
// A power cut for tests. Once armed on a folder, every change the program
// makes under it through the C library (file creation, writes, truncation,
// fsync and fdatasync of files and folders, mkdir, rename, unlink, rmdir) is
// counted and journalled. The journal keeps, per file, its content as of its
// last sync and, per folder, its entries as of its last sync. The image of a
// cut is the folder as a strict POSIX file system may leave it after losing
// power: a file holds what its last sync made durable (nothing if it was
// never synced), and a name made, renamed or removed counts only if its
// folder was synced afterwards.
//
// The calls are caught at link time (the test binary links with
// -Wl,--wrap=<call>): every call the project's libraries make is seen, none
// made inside shared libraries (libstdc++'s std::filesystem included).
// `unrecorded_changes` tells when the folder changed in a way the journal
// did not see.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvir::tests::power_cut {

// The exit status of a process that reached its cut.
inline constexpr int kCutExit = 77;

struct Cut {
  // The index of the counted change before which the power fails; none:
  // only when `cut_now` is called.
  std::optional<uint64_t> before{};
  // Where the image goes (made afresh) and where a note on the cut goes,
  // one line each: "ops <n>" (the changes before the cut), "at <change>",
  // "change <what>" per change before the cut, and "unrecorded <what>" per
  // change the journal missed.
  std::filesystem::path image;
  std::filesystem::path note;
};

// I/O errors instead of a cut: `count` changes from the change numbered
// `first` on fail with `error` (an errno value) and do not take place; the
// calls that follow them go through.
struct Fault {
  uint64_t first = 0;
  uint64_t count = 1;
  int error = 0;
};

// Starts journalling changes under `root`, which counts as wholly durable
// as it stands. A process that reaches the cut writes the image and the
// note and ends at once with kCutExit.
void arm(const std::filesystem::path& root, Cut cut = {});
// Starts journalling changes under `root` with no cut, failing those `fault`
// names.
void arm_faults(const std::filesystem::path& root, Fault fault);
// Stops journalling and forgets the journal.
void disarm();
// The power fails now (as before the next change).
[[noreturn]] void cut_now();

// The counted changes so far, and their descriptions ("fsync seg_0.log").
uint64_t changes();
std::vector<std::string> change_log();
// Writes the image of a cut made now into `out` (made afresh).
bool write_image(const std::filesystem::path& out);
// Names under the root whose presence or identity differs from what the
// journal holds.
std::vector<std::string> unrecorded_changes();

// A number from the environment, else `fallback`.
uint64_t env_or(const char* name, uint64_t fallback);
// The cuts of one pass of `total` changes: before every change in the full
// form (TALVIR_POWERCUT_FULL), else an even sample (TALVIR_POWERCUT_CUTS, 8);
// and always after the last change (the pass's end).
std::vector<std::optional<uint64_t>> cut_points(uint64_t total);

}  // namespace talvir::tests::power_cut
