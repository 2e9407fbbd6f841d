/*
 * Keeps the update check's record in memory and mirrors it to a JSON file. Loading parses that
 * file, drops a release that is no longer newer, and saves at once; the record functions change
 * the fields under the mutex and then save. Saving takes the same non-recursive mutex, so a caller
 * must have released it first.
 */
#include "desktop/update_check/state.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/json_read.h"

namespace talvir::desktop {
namespace {

// The order matters: the reader's callbacks get the index of the field, and index 0 here must stay
// "version".
constexpr JsonField kReadyFields[] = {{"version"}, {"notes"}};
constexpr JsonRecordSpec kReadySpec{"ReadyUpdate", kReadyFields};
constexpr JsonField kStoredFields[] = {{"last_check"}, {"ready", JsonPresence::Optional}};
constexpr JsonRecordSpec kStoredSpec{"Stored", kStoredFields};

// A negative time cast to unsigned would become a huge one, so -5 s gives 0.
uint64_t now_secs(const Clock& c) {
  int64_t s = c.wall_secs();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

bool is_valid_version_text(std::string_view text) {
  if (text.size() > 32) return false;
  int parts = 0;
  size_t run = 0;
  for (char c : text) {
    // A dot must close a non-empty run, so "1..3" stops here; the final return checks the last
    // run, which no dot closes.
    if (c == '.') {
      if (run == 0) return false;
      ++parts;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0 && parts == 2;
}

std::string write_stored_update_state(uint64_t last_check, const std::optional<ReadyUpdate>& ready) {
  JsonWriter j;
  j.begin_object().field("last_check", last_check).key("ready");
  if (ready)
    j.begin_object().field("version", ready->version).field("notes", ready->notes).end_object();
  else
    j.null();
  j.end_object();
  return j.take();
}

Result<StoredUpdateState, JsonError> read_stored_update_state(std::string_view text) {
  TALVIR_TRY(v, parse_json(text));
  const JsonReader r = JsonReader::stored();
  StoredUpdateState out;
  TALVIR_TRY_VOID(r.record(v, kStoredSpec, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    if (i == 0) {
      TALVIR_TRY(n, r.u64(x));
      out.last_check = n;
      return {};
    }
    // An explicit null leaves `ready` empty, the same result as a missing key.
    if (x.is_null()) return {};
    ReadyUpdate ready;
    // An error inside the release fails the whole record, so a release without "notes" also loses
    // a good last_check.
    TALVIR_TRY_VOID(r.record(x, kReadySpec, [&](size_t k, const JsonValue& y) -> Result<void, JsonError> {
      TALVIR_TRY(s, r.string(y));
      (k == 0 ? ready.version : ready.notes) = std::move(s);
      return {};
    }));
    out.ready = std::move(ready);
    return {};
  }));
  return out;
}

std::shared_ptr<UpdateCheckState> load_update_state(const std::optional<std::filesystem::path>& data_dir,
                                                    const updater::Version& current, const Clock& clock) {
  auto s = std::make_shared<UpdateCheckState>();
  s->current_version = current;
  // Only the address is kept, so the clock must outlive the state.
  s->clock = &clock;
  if (data_dir) {
    s->path = *data_dir / std::string(kUpdateCheckFile);
    if (auto bytes = read_file(*s->path)) {
      std::string text(bytes->begin(), bytes->end());
      if (auto stored = read_stored_update_state(text)) {
        s->last_check = stored->last_check;
        // The shape check lets "1.03.0" through; parsing then rejects it, as semantic versions
        // allow no leading zeros. Dropping the release leaves last_check as read.
        if (stored->ready && is_valid_version_text(stored->ready->version)) {
          auto v = updater::parse_version(stored->ready->version);
          if (v && updater::compare_versions(*v, current) > 0) s->ready = std::move(stored->ready);
        }
      }
    }
  }
  save_update_state(*s);
  return s;
}

uint64_t read_last_check(UpdateCheckState& s) {
  std::lock_guard lock(s.mu);
  return s.last_check;
}

void save_update_state(UpdateCheckState& s) {
  // Held through the write and the rename, so saves never interleave and the
  // file is always one snapshot.
  std::lock_guard lock(s.mu);
  if (!s.path) return;
  std::string text = write_stored_update_state(s.last_check, s.ready);
  AtomicWriteOptions options;
  options.temp_name = AtomicWriteOptions::TempName::kReplaceExtension;
  (void)write_file_atomic(*s.path, as_bytes(text), options);
}

void record_check_result(UpdateCheckState& s, std::optional<updater::Update> found) {
  {
    // The inner scope ends the lock before the save below, which would otherwise deadlock.
    std::lock_guard lock(s.mu);
    s.last_check = now_secs(*s.clock);
    if (found) {
      // Copies from `found` must come before the move into `pending`. A release without a body
      // gets empty notes.
      s.ready = ReadyUpdate{found->version, found->body.value_or(std::string())};
      s.pending = std::move(found);
    } else {
      s.ready.reset();
      s.pending.reset();
    }
  }
  save_update_state(s);
}

void record_check_time(UpdateCheckState& s) {
  {
    std::lock_guard lock(s.mu);
    s.last_check = now_secs(*s.clock);
  }
  save_update_state(s);
}

// Returns a copy, so the caller can use it after the lock is gone.
std::optional<ReadyUpdate> update_state(UpdateCheckState& s) {
  std::lock_guard lock(s.mu);
  return s.ready;
}

std::string serialize_ready_update(const std::optional<ReadyUpdate>& u) {
  if (!u) return "null";
  JsonWriter j;
  j.begin_object().field("version", u->version).field("notes", u->notes).end_object();
  return j.take();
}

}  // namespace talvir::desktop
