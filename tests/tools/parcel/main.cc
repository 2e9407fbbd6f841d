// talvir-parcel: the parcel store from the command line, one JSON line per
// call, exit 1 on a refusal and 2 on a usage error.
//
//   talvir-parcel probe FILE [--name NAME]
//   talvir-parcel seal KEY FILE DIR          seals FILE into DIR/part_0000000000 ...
//   talvir-parcel open KEY --size N DIR OUT  checks every frame, then puts the
//                                            plaintext in place as OUT
// where KEY is --group HEX32 --peers HEX32,HEX32 --txn N --attachment HEX32
// --dek HEX64 --nonce HEX14.
//
// The parcel owner over a data folder, where OWNER is --data-dir D --key-hex
// HEX64 --group HEX32 --self HEX32 --peer HEX32 --txn N --attachment HEX32:
//   talvir-parcel outgoing OWNER FILE     registers and seals FILE
//   talvir-parcel incoming OWNER --size N --dek HEX64 --nonce HEX14 --handle H
//                 --download-cap C [--generation G] PARTS_DIR
//                                         registers the descriptor, stores the
//                                         part files of PARTS_DIR, and
//                                         verifies once all are in
//   talvir-parcel status OWNER
//   talvir-parcel save OWNER OUT          the plaintext, read back in 64 KiB
//                                         pieces, put in place as OUT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/secret_bytes.h"
#include "parcel/frame.h"
#include "parcel/owner.h"
#include "parcel/probe.h"
#include "parcel/store.h"

namespace {

using namespace talvir;
using namespace talvir::parcel;
namespace fsys = std::filesystem;

// Writes by length, so a zero byte inside the line would not cut it short, and flushes at once so
// that a reader on a pipe has the answer before the process ends.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns the exit status along with printing, so a command can end with "return refuse(...)". The
// error goes to standard output as JSON, where the caller already looks for the result.
int refuse(std::string_view error) {
  JsonWriter w;
  w.begin_object().field("error", error).end_object();
  say(w.take());
  return 1;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The return after it only serves a value outside the listed ones.
std::string_view kind_name(ParcelError::Kind k) {
  switch (k) {
    case ParcelError::Kind::Io: return "Io";
    case ParcelError::Kind::SourceUnreadable: return "SourceUnreadable";
    case ParcelError::Kind::StoreUnavailable: return "StoreUnavailable";
    case ParcelError::Kind::Integrity: return "Integrity";
    case ParcelError::Kind::NotFound: return "NotFound";
    case ParcelError::Kind::PartMissing: return "PartMissing";
  }
  return "Io";
}

// Goes to standard error, which keeps standard output to JSON lines only.
int usage() {
  std::fputs(
      "usage: talvir-parcel probe FILE [--name NAME]\n"
      "       talvir-parcel seal KEY FILE DIR\n"
      "       talvir-parcel open KEY --size N DIR OUT\n"
      "       talvir-parcel outgoing OWNER FILE\n"
      "       talvir-parcel incoming OWNER --size N --dek HEX64 --nonce HEX14 --handle H --download-cap C\n"
      "                     [--generation G] PARTS_DIR\n"
      "       talvir-parcel status OWNER\n"
      "       talvir-parcel save OWNER OUT\n"
      "KEY: --group HEX32 --peers HEX32,HEX32 --txn N --attachment HEX32 --dek HEX64 --nonce HEX14\n"
      "OWNER: --data-dir D --key-hex HEX64 --group HEX32 --self HEX32 --peer HEX32 --txn N --attachment HEX32\n",
      stderr);
  return 2;
}

// Accepts the whole string or nothing: from_chars takes no leading space or sign for an unsigned
// value, "12x" leaves the end pointer on the x and is refused, and 18446744073709551616 is out of
// range for 64 bits.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> hex_array(std::string_view s) {
  // The length is checked before decoding, so for N = 16 exactly 32 characters are accepted. The
  // copy below relies on this, since the array has room for N bytes and no more.
  auto b = s.size() == 2 * N ? hex_decode(s) : std::nullopt;
  if (!b) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  // The same helper decodes keys, so the heap buffer is cleared before it is freed. The returned
  // array is the caller's to wipe.
  secure_wipe(*b);
  return out;
}

// "--name value" pairs and the positional rest.
struct Args {
  // The transparent comparator lets count and find take a string_view without building a string
  // for each lookup.
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> positional;
  static std::optional<Args> parse(int argc, char** argv, int from) {
    Args a;
    for (int i = from; i < argc; ++i) {
      std::string_view s = argv[i];
      if (s.starts_with("--")) {
        // An option must have a value after it and may appear once. Because repeats are refused
        // here, the commands can compare the number of options with the number they expect and so
        // detect unknown ones.
        if (i + 1 >= argc || a.options.count(s.substr(2))) return std::nullopt;
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // "--". For example "--txn 7 a b" gives txn = "7" and the positionals a and b.
        a.options.emplace(std::string(s.substr(2)), argv[++i]);
      } else {
        a.positional.emplace_back(s);
      }
    }
    return a;
  }
  // The pointer refers into the map, so it is good only while this Args lives and its options are
  // unchanged. Null means the option was not given, which differs from an empty value.
  const std::string* get(std::string_view k) const {
    auto it = options.find(k);
    return it == options.end() ? nullptr : &it->second;
  }
};

struct ParcelKeyArgs {
  GroupId group;
  ParticipantId peer_a, peer_b;
  AttachmentId attachment;
  uint64_t txn = 0;
  SecretBytes dek;
  StreamNonce nonce{};
  // Seal and open both build their context here, so the same options and size give the same
  // context on both sides. The two peers are passed in the order they were typed.
  FrameContext context(uint64_t size) const { return FrameContext(group, peer_a, peer_b, attachment, txn, size); }
};

std::optional<ParcelKeyArgs> key_args(const Args& a) {
  const std::string* need[] = {a.get("group"),      a.get("peers"), a.get("txn"),
                               a.get("attachment"), a.get("dek"),   a.get("nonce")};
  // After this loop the six lookups cannot be null, which is why the lines below dereference get()
  // directly.
  for (const std::string* p : need)
    if (!p) return std::nullopt;
  const std::string& peers = *a.get("peers");
  const size_t comma = peers.find(',');
  if (comma == std::string::npos) return std::nullopt;
  auto group = hex_array<16>(*a.get("group"));
  auto pa = hex_array<16>(std::string_view(peers).substr(0, comma));
  // Everything after the first comma belongs to the second peer, so a third entry makes that text
  // longer than 32 characters and hex_array refuses it.
  auto pb = hex_array<16>(std::string_view(peers).substr(comma + 1));
  auto attachment = hex_array<16>(*a.get("attachment"));
  auto txn = number(*a.get("txn"));
  auto dek = hex_array<32>(*a.get("dek"));
  auto nonce = hex_array<kStreamNonceSize>(*a.get("nonce"));
  if (!group || !pa || !pb || !attachment || !txn || !dek || !nonce) return std::nullopt;
  ParcelKeyArgs k{GroupId(*group),
                  ParticipantId(*pa),
                  ParticipantId(*pb),
                  AttachmentId(*attachment),
                  *txn,
                  SecretBytes(ByteView(*dek)),
                  *nonce};
  // Has to stay after the construction above, which reads the key from this array.
  secure_wipe(dek->data(), dek->size());
  return k;
}

// The part store whose folder is DIR: rooted at its parent, named by its last
// component.
std::optional<std::pair<LocalParcelStore, std::string>> store_for(const std::string& dir) {
  std::error_code ec;
  fsys::path p = fsys::absolute(dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  // A trailing slash leaves an empty last component: "/tmp/out/" has no filename, so its parent
  // path "/tmp/out" is taken, giving root "/tmp" and name "out". For "/" the name is still empty
  // and the next line refuses it.
  if (!p.has_filename()) p = p.parent_path();
  if (p.filename().empty() || p.filename() == "..") return std::nullopt;
  return std::make_pair(LocalParcelStore(p.parent_path()), p.filename().string());
}

int cmd_probe(const Args& a) {
  // The only option accepted is --name: with one option present, it must be that one.
  if (a.positional.size() != 1 || a.options.size() > 1 || (a.options.size() == 1 && !a.get("name"))) return usage();
  std::optional<std::string> name;
  if (const std::string* n = a.get("name")) name = *n;
  auto probe = probe_attachment_file(a.positional[0], name);
  if (!probe.ok()) return refuse(probe_error_name(probe.error()));
  JsonWriter w;
  w.begin_object()
      .field("name", probe->name)
      .field("kind", static_cast<unsigned>(probe->kind))
      .field("mime", probe->mime)
      .field("size", probe->plain_size)
      .field("frames", probe->frame_count)
      .field("parts", probe->part_count)
      .field("sealed", probe->sealed_size)
      .end_object();
  say(w.take());
  return 0;
}

Result<void, ParcelError> pread_exact(int fd, uint8_t* out, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    // pread may return fewer bytes than asked, so the loop continues at the offset already
    // reached. An interrupted call is retried, while end of file before n bytes counts as an
    // error, which catches a source that shrank after its size was taken.
    ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return err(ParcelError::of(ParcelError::Kind::SourceUnreadable));
    done += static_cast<size_t>(got);
  }
  return {};
}

int cmd_seal(const Args& a) {
  auto key = key_args(a);
  // key_args has shown that the six key options are present and the parser admits no repeats, so a
  // count of six means there is nothing else.
  if (!key || a.positional.size() != 2 || a.options.size() != 6) return usage();
  auto store = store_for(a.positional[1]);
  if (!store) return usage();
  int fd = ::open(a.positional[0].c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // Only a regular file is accepted, because the whole frame layout is computed from st_size
  // before the first byte is read.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return refuse("SourceUnreadable");
  }
  auto layout = frame_layout(static_cast<uint64_t>(st.st_size));
  if (!layout.ok()) {
    ::close(fd);
    return refuse(kind_name(layout.error().kind));
  }
  const FrameContext context = key->context(layout->plain_size);
  // One buffer serves all frames in turn; each read fills the first n bytes and only those are
  // sealed.
  SecretBytes plain(kFramePlainSize);
  // Seals one part in memory and hands it to the store in a single write. The TRY macros return
  // from this lambda rather than from cmd_seal, so the loop below still gets to close the
  // descriptor.
  auto seal_part = [&](uint64_t part) -> Result<void, ParcelError> {
    // The range is half open and counts frames over the whole file, not within the part. So i
    // gives the source offset directly: frame 2 starts at 2 * kFramePlainSize whichever part holds
    // it.
    auto [first, end] = part_frame_range(*layout, part);
    Bytes sealed;
    sealed.reserve(static_cast<size_t>(part_sealed_size(*layout, part)));
    for (uint64_t i = first; i < end; ++i) {
      const size_t n = static_cast<size_t>(frame_plain_size(*layout, i));
      TALVIR_TRY_VOID(pread_exact(fd, plain.data(), n, i * kFramePlainSize));
      // The frame's index and whether it is the last one go into the sealing. cmd_open passes the
      // same two values for each frame, so a change here must be made there as well.
      TALVIR_TRY(frame, seal_frame(key->dek, key->nonce, context, static_cast<uint32_t>(i),
                                   i + 1 == layout->frame_count, ByteView(plain.data(), n)));
      sealed.insert(sealed.end(), frame.begin(), frame.end());
    }
    return store->first.write_part(store->second, part, sealed);
  };
  const uint64_t parts = part_count(*layout);
  // Parts are written in order and the first failure ends the command. Parts written before it are
  // not removed here.
  for (uint64_t p = 0; p < parts; ++p) {
    auto r = seal_part(p);
    if (!r.ok()) {
      ::close(fd);
      return refuse(kind_name(r.error().kind));
    }
  }
  ::close(fd);
  JsonWriter w;
  w.begin_object().field("parts", parts).field("sealed", sealed_size(*layout)).end_object();
  say(w.take());
  return 0;
}

// Writes a plaintext to OUT through OUT.tmp: `chunks` hands each piece to the
// sink and names the error that stopped it, if any; then fsync and rename,
// and the byte count is printed.
using ChunkSink = std::function<bool(ByteView)>;
// The byte count is printed as the caller gives it, not measured here, so it has to equal the sum
// of the pieces that chunks delivers.
int write_plain(const fsys::path& out, uint64_t bytes,
                const std::function<std::optional<std::string_view>(const ChunkSink&)>& chunks) {
  fsys::path tmp = out;
  tmp += ".tmp";
  // A leftover OUT.tmp is truncated and reused, but a symbolic link at that name is refused
  // instead of followed. A newly created file is readable by its owner alone, since it holds
  // plaintext.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return refuse("Io");
  auto fail = [&](std::string_view error) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return refuse(error);
  };
  // Repeats until the piece is written in full, because write may take only part of it. False
  // stops the producer, which then reports the error; an empty piece succeeds without a call.
  const ChunkSink put = [&](ByteView plain) {
    for (size_t done = 0; done < plain.size();) {
      ssize_t n = ::write(fd, plain.data() + done, plain.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  // Any error drops the temporary file, so a frame that fails halfway leaves an existing OUT as it
  // was.
  if (auto error = chunks(put)) return fail(*error);
  // The data is flushed before the rename, so that OUT does not get its new content by name before
  // that content has reached the disk.
  if (::fsync(fd) != 0) return fail("Io");
  ::close(fd);
  // The temporary file lies in the same folder as OUT, so the rename stays on one file system and
  // replaces an existing OUT in one step.
  if (::rename(tmp.c_str(), out.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return refuse("Io");
  }
  JsonWriter w;
  w.begin_object().field("bytes", bytes).end_object();
  say(w.take());
  return 0;
}

int cmd_open(const Args& a) {
  auto key = key_args(a);
  const std::string* size_text = a.get("size");
  auto size = size_text ? number(*size_text) : std::nullopt;
  // Seven options are the six of the key plus --size.
  if (!key || !size || a.positional.size() != 2 || a.options.size() != 7) return usage();
  auto store = store_for(a.positional[0]);
  if (!store) return usage();
  auto layout = frame_layout(*size);
  if (!layout.ok()) return refuse(kind_name(layout.error().kind));
  const FrameContext context = key->context(*size);
  return write_plain(a.positional[1], *size, [&](const ChunkSink& put) -> std::optional<std::string_view> {
    for (uint64_t i = 0; i < layout->frame_count; ++i) {
      // The offset runs over the sealed stream as a whole: frame i starts at i * kFrameSealedSize,
      // and only the length asked for depends on the layout. No part number is needed here.
      auto sealed = store->first.read_range(store->second, i * kFrameSealedSize, frame_sealed_size(*layout, i));
      if (!sealed.ok()) return kind_name(sealed.error().kind);
      auto plain =
          open_frame(key->dek, key->nonce, context, static_cast<uint32_t>(i), i + 1 == layout->frame_count, *sealed);
      if (!plain.ok()) return kind_name(plain.error().kind);
      // Compares the opened length with the one the stated size implies, as a shorter or longer
      // frame would shift everything written after it.
      if (plain->size() != frame_plain_size(*layout, i)) return "Integrity";
      if (!put(*plain)) return "Io";
    }
    return std::nullopt;
  });
}

// ---- The owner commands.

constexpr std::string_view kOwnerOptions[] = {"data-dir", "key-hex", "group", "self", "peer", "txn", "attachment"};

// The owner and the address of the one record that each owner command works on, built together
// from the options.
struct OwnerArgs {
  std::unique_ptr<ParcelOwner> owner;
  ParcelKey key;
};

// The owner over --data-dir with the local part store, and the record's
// address; none when an option is missing or malformed, or one is given
// that is neither an owner option nor in `required` or `optional`.
std::optional<OwnerArgs> owner_args(const Args& a, std::initializer_list<std::string_view> required,
                                    std::initializer_list<std::string_view> optional = {}) {
  for (std::string_view k : kOwnerOptions)
    if (!a.get(k)) return std::nullopt;
  for (std::string_view k : required)
    if (!a.get(k)) return std::nullopt;
  for (const auto& option : a.options) {
    const std::string_view k = option.first;
    auto known = [&](std::initializer_list<std::string_view> l) { return std::find(l.begin(), l.end(), k) != l.end(); };
    // An option that is not known to the command is an error, so a misspelt optional one such as
    // "--generaton" is not silently ignored.
    if (std::find(std::begin(kOwnerOptions), std::end(kOwnerOptions), k) == std::end(kOwnerOptions) &&
        !known(required) && !known(optional))
      return std::nullopt;
  }
  auto data_key = hex_array<32>(*a.get("key-hex"));
  auto group = hex_array<16>(*a.get("group"));
  auto self = hex_array<16>(*a.get("self"));
  auto peer = hex_array<16>(*a.get("peer"));
  auto attachment = hex_array<16>(*a.get("attachment"));
  auto txn = number(*a.get("txn"));
  if (!data_key || !group || !self || !peer || !attachment || !txn) return std::nullopt;
  std::error_code ec;
  // The path is made absolute once, and the owner and its part store factory are then given the
  // same root.
  const fsys::path root = fsys::absolute(*a.get("data-dir"), ec).lexically_normal();
  if (ec) return std::nullopt;
  SecretBytes k{ByteView(*data_key)};
  secure_wipe(data_key->data(), data_key->size());
  return OwnerArgs{
      std::make_unique<ParcelOwner>(root, std::move(k), std::make_shared<LocalParcelStoreFactory>(root)),
      ParcelKey(GroupId(*group), ParticipantId(*self), ParticipantId(*peer), AttachmentId(*attachment), *txn)};
}

std::string status_line(const ParcelStatus& s) {
  JsonWriter w;
  w.begin_object()
      .field("state", static_cast<unsigned>(s.state))
      .field("plain_size", s.plain_size)
      .field("part_count", s.part_count)
      .field("stored_part_count", s.stored_part_count)
      .field("generation", s.generation)
      .end_object();
  return w.take();
}

int cmd_outgoing(const Args& a) {
  auto o = owner_args(a, {});
  if (!o || a.positional.size() != 1) return usage();
  const std::string& file = a.positional[0];
  // The probe is used for its checks and the plaintext size; the name passed in is a fixed
  // placeholder and is not read afterwards.
  auto probe = probe_attachment_file(file, std::string("file"));
  if (!probe.ok()) return refuse(probe_error_name(probe.error()));
  // Registration comes first, since sealing is asked for by key alone and the size is stated only
  // here.
  if (auto r = o->owner->register_outgoing_parcel(o->key, probe->plain_size, file); !r.ok())
    return refuse(kind_name(r.error().kind));
  if (auto r = o->owner->seal_source_parts(o->key, file); !r.ok()) return refuse(kind_name(r.error().kind));
  auto km = o->owner->parcel_key_material(o->key);
  if (!km) return refuse("NotFound");
  std::string dek = hex_encode(km->dek.view());
  JsonWriter w;
  w.begin_object()
      .field("state", static_cast<unsigned>(o->owner->parcel_status(o->key).state))
      .field("parts", o->owner->parcel_status(o->key).part_count)
      .field("dek", dek)
      .field("nonce", hex_encode(ByteView(km->stream_nonce)))
      .end_object();
  // The hex key exists in two strings, this one and the finished line, and each is wiped after its
  // last use. The printed line itself carries the key, which "incoming" needs as --dek.
  secure_wipe(dek.data(), dek.size());
  std::string line = w.take();
  say(line);
  secure_wipe(line.data(), line.size());
  return 0;
}

int cmd_incoming(const Args& a) {
  auto o = owner_args(a, {"size", "dek", "nonce", "handle", "download-cap"}, {"generation"});
  if (!o || a.positional.size() != 1) return usage();
  auto size = number(*a.get("size"));
  auto dek = hex_array<32>(*a.get("dek"));
  auto nonce = hex_array<kStreamNonceSize>(*a.get("nonce"));
  // Without the option the generation is 0. A malformed number empties the optional, so the check
  // below ends in the usage text instead of falling back to 0.
  std::optional<uint64_t> generation = uint64_t{0};
  if (const std::string* g = a.get("generation")) generation = number(*g);
  auto parts_dir = store_for(a.positional[0]);
  if (!size || !dek || !nonce || !generation || !parts_dir) return usage();
  const ParcelGrant grant{ParcelGrant::Kind::Recipient, 0, "", *a.get("download-cap"), ""};
  auto registered =
      o->owner->register_incoming_parcels(o->key, *size, ByteView(*dek), *nonce, *generation, *a.get("handle"), grant);
  // Wiped before the result is looked at, so that a refused registration clears it too.
  secure_wipe(dek->data(), dek->size());
  if (!registered.ok()) return refuse(kind_name(registered.error().kind));
  auto listed = parts_dir->first.list_parts(parts_dir->second);
  if (!listed.ok()) return refuse(kind_name(listed.error().kind));
  for (uint64_t n : *listed) {
    auto bytes = read_file(parts_dir->first.root() / parts_dir->second / part_file_name(n));
    if (!bytes.ok()) return refuse("Io");
    if (auto r = o->owner->store_fetched_part(o->key, n, *bytes); !r.ok()) return refuse(kind_name(r.error().kind));
  }
  ParcelStatus st = o->owner->parcel_status(o->key);
  // A folder with only some of the parts is no error: with 3 of 5 stored, the status is printed
  // and verification is left out. After a verification the status is read again, so the line shows
  // the state that followed it.
  if (st.stored_part_count == st.part_count) {
    if (auto r = o->owner->verify_parcel(o->key); !r.ok()) return refuse(kind_name(r.error().kind));
    st = o->owner->parcel_status(o->key);
  }
  say(status_line(st));
  return 0;
}

int cmd_status(const Args& a) {
  auto o = owner_args(a, {});
  if (!o || !a.positional.empty()) return usage();
  say(status_line(o->owner->parcel_status(o->key)));
  return 0;
}

int cmd_save(const Args& a) {
  auto o = owner_args(a, {});
  if (!o || a.positional.size() != 1) return usage();
  auto record = o->owner->find_parcel(o->key);
  if (!record.ok()) return refuse(kind_name(record.error().kind));
  const uint64_t size = record->plain_size;
  return write_plain(a.positional[0], size, [&](const ChunkSink& put) -> std::optional<std::string_view> {
    // Steps by one frame's plaintext and trims the last piece: with 65536-byte frames and a size
    // of 150000, the reads start at 0, 65536 and 131072, the last for 18928 bytes. Size 0 reads
    // nothing and leaves an empty OUT.
    for (uint64_t at = 0; at < size; at += kFramePlainSize) {
      auto plain = o->owner->read_plain_range(o->key, at, std::min<uint64_t>(kFramePlainSize, size - at));
      if (!plain.ok()) return kind_name(plain.error().kind);
      if (!put(*plain)) return "Io";
    }
    return std::nullopt;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Parsing starts after the command word, so options cannot come before it.
  auto args = Args::parse(argc, argv, 2);
  if (!args) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "probe") return cmd_probe(*args);
  if (cmd == "seal") return cmd_seal(*args);
  if (cmd == "open") return cmd_open(*args);
  if (cmd == "outgoing") return cmd_outgoing(*args);
  if (cmd == "incoming") return cmd_incoming(*args);
  if (cmd == "status") return cmd_status(*args);
  if (cmd == "save") return cmd_save(*args);
  return usage();
}
