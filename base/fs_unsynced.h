#pragma once
// For a writer of many files into one folder: each file is written, synced
// and renamed into place as write_file_atomic does, but the folder is not
// synced, so its new name may be lost to a power cut (never its content to
// a name that survives). The writer syncs the folder once (sync_dir) before
// anything durable relies on the names.
#include <filesystem>

#include "base/fs.h"

namespace talvir {

Result<void, IoError> write_file_atomic_folder_unsynced(const std::filesystem::path& target, ByteView content,
                                                        AtomicWriteOptions options = {});

}  // namespace talvir
