/*
 * Mirrors the group rosters of an in-memory engine into sealed files. Opening walks the folder and
 * rebuilds the memory engine from the files it recognises by name. Afterwards a command that
 * changes a group runs in memory first, and store then brings that group's file into line with the
 * result; if that fails, the earlier roster is put back and the caller gets a failure. Reads are
 * answered from memory and never touch the disk.
 */
#include "core/file_engine.h"

#include <algorithm>
#include <system_error>

#include "base/endian.h"
#include "base/fs.h"
#include "base/hex.h"
#include "base/labels.h"
#include "sealer/sealer.h"

namespace talvir::core {
namespace fsys = std::filesystem;

namespace {
constexpr uint8_t kGroupFileVersion = 1;
constexpr std::string_view kPrefix = "g_";

// The group id is bound into the seal, so a file renamed to another group's name does not open.
Bytes aad_of(const GroupId& g) {
  Bytes a(labels::kMlsStandinGroupPurpose.begin(), labels::kMlsStandinGroupPurpose.end());
  a.insert(a.end(), g.view().begin(), g.view().end());
  return a;
}

// Accepts exactly 34 characters, the prefix and 32 hex digits, and must stay in step with the
// names standin_group_path builds.
std::optional<GroupId> group_of_name(std::string_view name) {
  if (name.size() != kPrefix.size() + 32 || name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto raw = hex_decode(name.substr(kPrefix.size()));
  if (!raw) return std::nullopt;
  return GroupId::from_bytes(*raw);
}

struct Roster {
  ParticipantId self;
  std::vector<ParticipantId> members;
};

// Layout: version (1 byte), own id (16), big-endian member count (2), then 16 bytes per member.
// Three members make 1 + 16 + 2 + 48 = 67 bytes; a shorter or longer input is refused.
std::optional<Roster> decode_roster(ByteView plain) {
  ByteReader r(plain);
  auto version = r.u8();
  if (!version || *version != kGroupFileVersion) return std::nullopt;
  Roster out;
  auto self = r.bytes(16);
  auto count = r.u16be();
  if (!self || !count) return std::nullopt;
  out.self = *ParticipantId::from_bytes(*self);
  for (uint16_t i = 0; i < *count; ++i) {
    auto m = r.bytes(16);
    if (!m) return std::nullopt;
    out.members.push_back(*ParticipantId::from_bytes(*m));
  }
  if (!r.empty()) return std::nullopt;
  return out;
}
}  // namespace

fsys::path standin_group_path(const fsys::path& dir, const GroupId& g) {
  return dir / (std::string(kPrefix) + g.to_hex());
}

Result<std::unique_ptr<FileEngine>, std::string> FileEngine::open(const fsys::path& dir, ByteView key) {
  if (key.size() != 32) return err(std::string("data key is not 32 bytes"));
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<FileEngine> e(new FileEngine(dir, SecretBytes(key)));
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return e;
    return err("list group files: " + ec.message());
  }
  sealer::Sealer s;
  s.add_key(sealer::KEY_ID_MLS_STATE, key);
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return err("list group files: " + ec.message());
    auto g = group_of_name(it->path().filename().string());
    if (!g) continue;  // key packages, temporary files and everything else
    auto sealed = read_file(it->path());
    if (!sealed.ok()) return err("read group file: " + sealed.error().message());
    auto plain = s.open(sealer::KEY_ID_MLS_STATE, *sealed, aad_of(*g));
    if (!plain.ok()) return err(std::string("group file does not open"));
    auto roster = decode_roster(*plain);
    // Wiped before the roster is tested, so the failure return leaves no plaintext behind either.
    secure_wipe(*plain);
    if (!roster) return err(std::string("group file does not decode"));
    (void)e->inner_.run_command(mls::CreateGroup{*g, roster->self});
    // Calls the inner engine directly, so loading writes nothing back to disk. The group has to
    // exist first; the stored list then sets its members in their saved order.
    e->inner_.set_members(*g, std::move(roster->members));
  }
  return e;
}

bool FileEngine::store(const GroupId& g) {
  auto ids = inner_.group_ids();
  const fsys::path path = standin_group_path(dir_, g);
  // A group the engine no longer holds was deleted, so its file goes instead of being rewritten.
  if (std::find(ids.begin(), ids.end(), g) == ids.end()) {
    if (!remove_file(path).ok()) return false;
    (void)sync_dir(dir_);
    return true;
  }
  auto self = inner_.contour_pid(g);
  auto members = inner_.group_members(g);
  // The count is stored in 16 bits: 65,536 members would be written as 0.
  if (!self || members.size() > UINT16_MAX) return false;
  ByteWriter w;
  w.u8(kGroupFileVersion);
  w.bytes(self->view());
  w.u16be(static_cast<uint16_t>(members.size()));
  for (const auto& m : members) w.bytes(m.view());
  Bytes plain = w.take();
  sealer::Sealer s;
  s.add_key(sealer::KEY_ID_MLS_STATE, key_);
  auto sealed = s.seal(sealer::KEY_ID_MLS_STATE, plain, aad_of(g));
  secure_wipe(plain);
  if (!sealed.ok()) return false;
  // The folder is made here at the first write, since opening accepts an absent one.
  if (!create_dir_all(dir_).ok()) return false;
  return write_file_atomic(path, *sealed).ok();
}

namespace {
// Names the group a command may alter. A command not listed runs without a write, so a new one
// that changes a roster must be added here or its effect is lost at restart.
std::optional<GroupId> changed_group(const mls::MlsCommand& c) {
  if (auto* x = std::get_if<mls::CreateGroup>(&c)) return x->group_id;
  if (auto* x = std::get_if<mls::AddMember>(&c)) return x->group_id;
  if (auto* x = std::get_if<mls::JoinGroup>(&c)) return x->group_id;
  if (auto* x = std::get_if<mls::RemoveMemberNow>(&c)) return x->group_id;
  if (auto* x = std::get_if<mls::DeleteGroup>(&c)) return x->group_id;
  return std::nullopt;
}
}  // namespace

mls::MlsCommandReply FileEngine::run_command(mls::MlsCommand command) {
  auto g = changed_group(command);
  if (!g) return inner_.run_command(std::move(command));
  // The old state is taken before the command runs, because it is all the undo below has to work
  // from.
  auto ids = inner_.group_ids();
  const bool had = std::find(ids.begin(), ids.end(), *g) != ids.end();
  const auto self = inner_.contour_pid(*g);
  const auto members = inner_.group_members(*g);
  auto reply = inner_.run_command(std::move(command));
  // A refused command leaves the file as it is.
  if (std::holds_alternative<mls::CommandFailed>(reply)) return reply;
  if (store(*g)) return reply;
  // Not on disk: the change is undone, so memory and files agree.
  if (had) {
    (void)inner_.run_command(mls::CreateGroup{*g, *self});
    // Restores the saved roster: if adding C to {A, B} could not be stored, the group is {A, B}
    // again.
    inner_.set_members(*g, members);
  } else {
    (void)inner_.run_command(mls::DeleteGroup{*g});
  }
  // The engine's own reply is dropped, as it reports a change that has just been undone.
  return mls::CommandFailed{5};
}

bool FileEngine::set_members(const GroupId& g, std::vector<ParticipantId> members) {
  inner_.set_members(g, std::move(members));
  return store(g);
}

}  // namespace talvir::core
