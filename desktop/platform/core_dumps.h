#pragma once
// A crash must not leave the data key, the group secrets or plaintext on
// disk, nor may another process of the same user read them from memory.

namespace talvir::desktop {

// Makes the process non-dumpable (no core dump, no ptrace attach or
// /proc/<pid>/mem by the same user) and sets both core size limits to zero
// (file dumps, and dump handlers that honour the limit, write nothing).
// False when either step failed. Lasts until the next exec.
bool forbid_core_dumps();

}  // namespace talvir::desktop
