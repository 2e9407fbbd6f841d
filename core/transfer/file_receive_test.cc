// Attachments at the recipient over the loopback relay: member 1 (A) seals a
// parcel with its own owner and puts it on the relay's parcel store, then
// announces it to member 2 (B) in a chat message; B registers, downloads,
// verifies, saves, asks again, cancels.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "base/fs.h"
#include "base/hex.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/parcel_client.h"
#include "core/bridge/persist.h"
#include "core/bridge/queries.h"
#include "core/chat/sending.h"
#include "core/transfer/handlers.h"
#include "core/transfer/parcel_receive.h"
#include "parcel/owner.h"
#include "parcel/probe.h"
#include "tests/peers/pump_fixture.h"
#include "tests/servers/parcel_store.h"

namespace talvir::core {
namespace file_receive_test {
using tests::ParcelEndpoint;
using tests::RelayFault;
namespace fs = std::filesystem;
using State = parcel::ParcelState;

// Indexes of the bench's members, starting at 1. A sends the attachments and B receives them. C
// stands by to show that nothing reaches a third member and that a request naming the wrong one
// gets no answer.
constexpr size_t A = 1, B = 2, C = 3;

// Fills all 16 bytes with n, then overwrites the first with 0xa0, so n survives from byte 1 on:
// attachment(3) is a0 03 03 ... 03. The first test reads byte 1 back to name its output files. Use
// a fresh n for each parcel in a test.
AttachmentId attachment(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b.fill(n);
  b[0] = 0xa0;
  return AttachmentId(b);
}

// Bytes that can be computed again for comparison. i * 7 alone repeats every 256 bytes; i >> 9
// adds one more for each 512 bytes, so neighbouring blocks of that size differ. Different seeds
// keep the parcels of one test apart.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return out;
}

// A path that cannot be opened reads as empty, just like an empty file, so a test that cares about
// the difference has to ask for the file's existence as well.
Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates what was there, so an empty view leaves a file of length zero; the damaged part test
// relies on that. The stream follows a symbolic link at the path, which is why the tests plant
// links separately.
void write_all(const fs::path& p, ByteView v) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

// A parcel A sealed and put on the relay, and its descriptor.
struct Put {
  // Built with A before B. Other tests look up B's records with the two participants the other way
  // round, and both orders are expected to find the record.
  parcel::ParcelKey key;
  Bytes content;
  // What the announcing message carries. Tests alter this copy to craft a message, while A's own
  // record and the relay's parcel keep the true values.
  chat::AttachmentDescriptorV1 desc;
  net::ParcelCreated created;
};

// Drives the two halves of a transfer apart: bench().step(i) lets a member take its mail, which
// records descriptors and queues work, and pump(i) then does the queued uploads and downloads.
// Tests look at the state between the two, so the order of these calls is part of what they check.
class FileReceive : public tests::PumpBench {
 protected:
  void SetUp() override {
    PumpBench::SetUp();
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folder. The folder is removed before it is made, since a process id can come round
    // again and one test counts the entries.
    dir_ = fs::temp_directory_path() / ("talvir-filerecv-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    PumpBench::TearDown();
  }

  std::string base() { return relay().base_url(); }

  // Walks A through a whole upload by hand: register, seal, create on the relay, put the parts,
  // commit, then record the grant and the sent state. B hears nothing of it until announce() posts
  // the descriptor. The checks are EXPECT because gtest's ASSERT macros need a function returning
  // void.
  Put put_parcel(uint8_t id, uint64_t txn, Bytes content) {
    // The parameter is moved from here, so all later steps read p.content, never content.
    Put p{parcel::ParcelKey(group(), pid(A), pid(B), attachment(id), txn), std::move(content), {}, {}};
    // The file stays in dir_ for the rest of the test and counts among its entries. An id used
    // twice in one test would overwrite the earlier source.
    const fs::path src = dir_ / ("src-" + std::to_string(id));
    write_all(src, p.content);
    parcel::ParcelOwner& owner = *core(A).parcels;
    EXPECT_TRUE(owner.register_outgoing_parcel(p.key, p.content.size(), src.string()).ok());
    EXPECT_TRUE(owner.seal_source_parts(p.key, src.string()).ok());
    auto body = net::parcel_create_body(p.content.size());
    // The creation key is made from the attachment id and generation 0. A later upload of the same
    // attachment uses generation 1, which is how a test finds the new parcel on the relay.
    auto created =
        net::create_parcel_with_reauth(core(A).net_auth, base(), net::parcel_creation_key(attachment(id), 0), *body);
    EXPECT_TRUE(created.ok());
    p.created = *created;
    // Parts are read back from A's store in sealed form, so the relay receives the same bytes that
    // preload() later copies straight into B's store. Commit comes after the last part.
    for (uint64_t n = 0; n < body->part_count; ++n) {
      auto sealed = owner.read_sealed_part(p.key, n);
      EXPECT_TRUE(sealed.ok());
      EXPECT_TRUE(
          net::put_part_with_reauth(core(A).net_auth, base(), p.created.handle, p.created.upload, n, *sealed).ok());
    }
    EXPECT_TRUE(net::commit_with_reauth(core(A).net_auth, base(), p.created.handle, p.created.upload).ok());
    parcel::ParcelGrant grant{parcel::ParcelGrant::Kind::Sender, p.created.expires_unix, p.created.upload,
                              p.created.download, p.created.revoke};
    EXPECT_TRUE(owner.set_parcel_grant(p.key, p.created.handle, grant).ok());
    // A now holds the parcel as one it has sent. Answering a later request depends on this state:
    // the test that sets it to Failed gets a refusal instead.
    EXPECT_TRUE(owner.set_parcel_state(p.key, State::DescriptorAcceptedByRelay).ok());
    auto material = owner.parcel_key_material(p.key);
    EXPECT_TRUE(material.has_value());
    auto& d = p.desc;
    d.reference = chat::AttachmentRef{attachment(id),
                                      4,
                                      p.content.size(),
                                      "application/octet-stream",
                                      "file-" + std::to_string(id) + ".bin",
                                      std::nullopt,
                                      std::nullopt,
                                      std::nullopt,
                                      std::nullopt};
    d.handle = p.created.handle;
    d.download_capability = p.created.download;
    d.expires_unix = p.created.expires_unix;
    // The key and nonce come from A's owner, the ones the parts were sealed with. One changed bit
    // in this copy makes the frames fail to open at B, which a crafted message uses.
    std::copy(material->dek.data(), material->dek.data() + 32, d.dek.begin());
    d.stream_nonce = material->stream_nonce;
    // Both counts follow from the size and have to agree with it, or B refuses the descriptor.
    // Content of 3 * 1048576 + 1 bytes gives 49 frames and 4 parts: 48 full frames of 64 KiB and
    // one of a single byte.
    d.frame_count = parcel::frame_layout(p.content.size())->frame_count;
    d.part_count = body->part_count;
    return p;
  }

  // A's own row and the announcing message in B's mailbox; B's inbox pass takes it.
  void announce(uint64_t txn, const std::vector<chat::AttachmentDescriptorV1>& descs) {
    std::vector<chat::AttachmentRef> refs;
    for (const auto& d : descs) refs.push_back(d.reference);
    // A's own row is needed for the later steps at A: cancelling from its side finds the message
    // and its attachments through it. The row holds the references without handle or key.
    ASSERT_TRUE(core(A).chat->append(key(A, B), pid(A), "files", txn, chat::MessageKind::Plain, refs).ok());
    chat::DialogMessageV1 m{pid(B), "files", 1000, txn, chat::MessageKind::Plain, descs, true};
    auto ct = encrypt_message(core(A), group(), m);
    ASSERT_TRUE(ct.has_value());
    const Bytes frame = messaging::encode_application_frame({group(), std::move(*ct)});
    ASSERT_EQ(post_frame(core(A), base(), mailbox(B), frame).kind, PostOutcome::Kind::Ok);
    bench().step(B);
  }

  parcel::ParcelStatus status(size_t i, const Put& p) { return core(i).parcels->parcel_status(p.key); }
  // The raw number rather than the enum, so that it can be compared with kParcelStateNoRecord as
  // well as with the named states.
  uint8_t state_of(size_t i, const Put& p) { return status(i, p).state; }
  // Counts requests made, not parts received: one answered with an injected fault or for a
  // forgotten parcel counts too. The number runs on through the test, so tests with several rounds
  // compare differences.
  size_t fetches() { return relay().parcels().count(ParcelEndpoint::Fetch); }
  // Length of the queue of downloads still to do, one entry per attachment. It is read inside the
  // state's own accessor, which hands out the list for the length of the call.
  size_t followups(size_t i) {
    return core(i).pending.followups.with([](std::vector<state::FollowUp>& l) { return l.size(); });
  }
  // B stores part n as if an earlier pass had fetched it.
  void preload(const Put& p, uint64_t n) {
    auto sealed = core(A).parcels->read_sealed_part(p.key, n);
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(core(B).parcels->store_fetched_part(p.key, n, *sealed).ok());
  }

  fs::path dir_;
};

// The three sizes sit on the edges of the part layout: empty content still makes one part, 1 MiB
// and one byte spills into a second, and exactly 3 MiB makes three with no empty fourth. Hence the
// six fetches below.
TEST_F(FileReceive, ThreeAttachmentsDownloadVerifyAndSaveEqualBytes) {
  std::vector<Put> puts;
  puts.push_back(put_parcel(1, 5001, {}));
  puts.push_back(put_parcel(2, 5001, pattern(1048577, 3)));
  puts.push_back(put_parcel(3, 5001, pattern(3 * 1048576, 9)));
  announce(5001, {puts[0].desc, puts[1].desc, puts[2].desc});
  for (const auto& p : puts) EXPECT_EQ(state_of(B, p), uint8_t(State::Announced));
  EXPECT_EQ(followups(B), 3u);
  EXPECT_TRUE(bench().frames_for(C).empty());

  pump(B);
  for (const auto& p : puts) EXPECT_EQ(state_of(B, p), uint8_t(State::Ready));
  EXPECT_EQ(fetches(), 1u + 2u + 3u);
  // B reports the finished download to the relay once per parcel, however many parts it had.
  for (const auto& p : puts) EXPECT_EQ(relay().parcels().parcel(p.created.handle)->completions, 1u);
  EXPECT_EQ(followups(B), 0u);

  // The dialog rows carry each attachment's progress.
  bench().open_dialog(B, A);
  auto page = dialog_page(core(B), 10);
  ASSERT_EQ(page.size(), 1u);
  ASSERT_EQ(page[0].attachments.size(), 3u);
  EXPECT_EQ(page[0].attachments[2].phase, uint8_t(State::Ready));
  EXPECT_EQ(page[0].attachments[2].parts_total, 3u);
  EXPECT_EQ(page[0].attachments[2].parts_done, 3u);

  // A planted "talvir-part" and a link at the target: neither is written through.
  write_all(dir_ / "talvir-part", Bytes{'k', 'e', 'e', 'p'});
  write_all(dir_ / "victim", Bytes{'v'});
  fs::create_symlink(dir_ / "victim", dir_ / "out-3");
  for (const auto& p : puts) {
    // Byte 1 of the id is the number given to attachment(), so the third parcel lands on out-3,
    // where the link to victim waits.
    const fs::path out = dir_ / ("out-" + std::to_string(p.key.attachment_id().bytes()[1]));
    handle_save_attachment(core(B), A, p.key.attachment_id().to_vec(), out.string());
    EXPECT_EQ(state::last_error(core(B).status), LastError::None);
    // The link itself has to be replaced by a regular file. Following it would put the content
    // into victim, which is checked after the loop.
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_TRUE(read_all(out) == p.content) << out;
  }
  EXPECT_EQ(read_all(dir_ / "talvir-part"), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(read_all(dir_ / "victim"), (Bytes{'v'}));
  size_t entries = 0;
  for (auto it = fs::directory_iterator(dir_); it != fs::directory_iterator(); ++it) ++entries;
  // Three sources, three saved files, and the planted talvir-part and victim make eight.
  EXPECT_EQ(entries, 3u + 3u + 2u) << "no temporary file is left behind";
}

TEST_F(FileReceive, SaveFailuresLeaveTheTargetAlone) {
  Put p = put_parcel(1, 5002, pattern(2000, 1));
  announce(5002, {p.desc});
  bench().open_dialog(B, A);
  const fs::path out = dir_ / "out";
  write_all(out, Bytes{'o', 'l', 'd'});
  // Not downloaded: the frames are not there to open.
  handle_save_attachment(core(B), A, p.key.attachment_id().to_vec(), out.string());
  EXPECT_EQ(state::last_error(core(B).status), LastError::AttachmentUnreadable);
  EXPECT_EQ(read_all(out), (Bytes{'o', 'l', 'd'}));
  Bytes short_id = p.key.attachment_id().to_vec();
  short_id.pop_back();
  // Downloads the parcel first, so that the next two saves cannot fail for lack of content: the
  // first has an id of 15 bytes, the second a folder that does not exist.
  pump(B);
  // The error stays set until it is cleared; without this the check after the short id would pass
  // on the error of the save before.
  set_last_error(core(B), LastError::None);
  handle_save_attachment(core(B), A, short_id, out.string());
  EXPECT_EQ(state::last_error(core(B).status), LastError::AttachmentUnreadable);
  handle_save_attachment(core(B), A, p.key.attachment_id().to_vec(), (dir_ / "missing" / "out").string());
  EXPECT_EQ(state::last_error(core(B).status), LastError::AttachmentUnreadable);
  EXPECT_EQ(read_all(out), (Bytes{'o', 'l', 'd'}));
}

// A stored part of a Ready file flipped, zeroed or deleted: the Save that
// finds it fails, the part is fetched again while the relay has it and the
// next Save gives equal bytes; with the relay's copy gone the file becomes
// Unavailable, to be asked for again. It never stays Ready.
TEST_F(FileReceive, ADamagedPartIsFetchedAgainOrTheFileIsUnavailable) {
  // What is done to the part on disk. A flipped bit leaves the length as it was, so it shows when
  // the frame is opened; zeroed means cut to length zero, not overwritten with zeros.
  enum class Way { flipped, zeroed, deleted };
  uint8_t id = 20;
  for (bool relay_has_it : {true, false})
    for (Way way : {Way::flipped, Way::zeroed, Way::deleted}) {
      SCOPED_TRACE(::testing::Message() << "relay " << relay_has_it << " way " << static_cast<int>(way));
      // The six rounds share one bench and one folder, so each takes its own id and transaction:
      // id 20 goes with 6020, id 21 with 6021, and so on.
      const uint64_t txn = 6000 + id;
      Put p = put_parcel(id, txn, pattern(2 * 1048576 + 5, id));  // 3 parts
      ++id;
      announce(txn, {p.desc});
      pump(B);
      ASSERT_EQ(state_of(B, p), uint8_t(State::Ready));
      bench().open_dialog(B, A);
      fs::path part;
      // Looks for part 1, the middle one of three, under the folder named by the attachment id in
      // hex. Parcels from earlier rounds have a part of the same name, so the folder has to match
      // too.
      for (const auto& e : fs::recursive_directory_iterator(bench().member(B).data_dir))
        if (e.path().filename() == "part_0000000001" &&
            e.path().parent_path().filename() == hex_encode(p.key.attachment_id().view()))
          part = e.path();
      ASSERT_FALSE(part.empty());
      Bytes bytes = read_all(part);
      if (way == Way::flipped) {
        bytes[bytes.size() / 2] ^= 0x10;
        write_all(part, bytes);
      } else if (way == Way::zeroed) {
        write_all(part, Bytes{});
      } else {
        fs::remove(part);
      }
      if (!relay_has_it) relay().parcels().forget(p.created.handle);
      // Taken after the first download, so the difference later is the repair alone.
      const size_t fetched = fetches();
      const fs::path out = dir_ / ("out-" + std::to_string(id));
      handle_save_attachment(core(B), A, p.key.attachment_id().to_vec(), out.string());
      EXPECT_EQ(state::last_error(core(B).status), LastError::AttachmentUnreadable);
      EXPECT_FALSE(fs::exists(out));
      // The failed save itself has to take the file out of Ready, before any pump runs; that is
      // what lets the next pass pick it up again.
      EXPECT_NE(state_of(B, p), uint8_t(State::Ready));
      pump(B);
      // With the relay's copy gone this is one request as well: it is sent, finds nothing, and
      // turns the file Unavailable.
      EXPECT_EQ(fetches(), fetched + 1) << "the damaged part alone";
      if (relay_has_it) {
        EXPECT_EQ(state_of(B, p), uint8_t(State::Ready));
        set_last_error(core(B), LastError::None);
        handle_save_attachment(core(B), A, p.key.attachment_id().to_vec(), out.string());
        EXPECT_EQ(state::last_error(core(B).status), LastError::None);
        EXPECT_TRUE(read_all(out) == p.content);
      } else {
        EXPECT_EQ(state_of(B, p), uint8_t(State::Unavailable));
      }
    }
}

TEST_F(FileReceive, RetryableFetchKeepsStoredPartsAndFetchesOnlyTheRest) {
  Put p = put_parcel(1, 5003, pattern(3 * 1048576 + 1, 4));  // 49 frames, 4 parts
  announce(5003, {p.desc});
  preload(p, 0);
  preload(p, 1);
  // The fault meets the next fetch and is then used up. The first pass therefore stops after one
  // request for part 2, keeps its queue entry, and the second pass fetches parts 2 and 3, three
  // requests in all.
  relay().parcels().inject(ParcelEndpoint::Fetch, RelayFault::with_status(429, std::string("1")));
  pump(B);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Downloading));
  EXPECT_EQ(status(B, p).stored_part_count, 2u);
  EXPECT_EQ(followups(B), 1u);
  EXPECT_EQ(fetches(), 1u);
  pump(B);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Ready));
  EXPECT_EQ(fetches(), 3u) << "parts 0 and 1 are never fetched";
}

TEST_F(FileReceive, RestartedWithTwoOfFourPartsFetchesOnlyTheRest) {
  Put p = put_parcel(1, 5004, pattern(3 * 1048576 + 1, 5));
  announce(5004, {p.desc});
  // Parts 0 and 2 leave a hole. B has to fetch 1 and 3; going on from the count of two stored
  // parts would ask for 2 again and miss 1.
  preload(p, 0);
  preload(p, 2);
  // Writes B's state out before the restart, which has to bring the queue entry back without a new
  // message from A.
  ASSERT_TRUE(run_persist_cycle(core(B)));
  ASSERT_TRUE(bench().restart(B));
  EXPECT_EQ(followups(B), 1u);
  pump(B);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Ready));
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(FileReceive, APartOfTheWrongLengthCanBeAskedForAgainAndDataThatDoesNotOpenFails) {
  // A part cut short at the relay, and a parcel whose frames do not open.
  Put wrong = put_parcel(1, 5005, pattern(5000, 6));
  Put lying = put_parcel(2, 5005, pattern(5000, 7));
  // The parcel was sealed for 5000 bytes. Both 4000 and 5000 fit one frame and one part, so the
  // counts still agree, the descriptor is accepted, and the lie shows when the data is opened.
  lying.desc.reference.size = 4000;
  // The order matters: the injected short answer meets the first fetch, which is for the
  // attachment named first.
  announce(5005, {wrong.desc, lying.desc});
  relay().parcels().inject(ParcelEndpoint::Fetch, RelayFault::with_status(206, std::nullopt, "short"));
  pump(B);
  // The two failures end differently. A part of the wrong length may be the relay's doing, so the
  // file can be asked for again; data that does not open is final and stays Failed through the
  // second round.
  EXPECT_EQ(state_of(B, wrong), uint8_t(State::Unavailable));
  EXPECT_EQ(state_of(B, lying), uint8_t(State::Failed));
  EXPECT_EQ(followups(B), 0u);

  // Asking again is answered by a fresh upload, which arrives whole.
  bench().open_dialog(B, A);
  handle_request_attachment_again(core(B), A, wrong.key.attachment_id().to_vec());
  // The full round of asking again: A takes the request, A uploads, B takes the new descriptor, B
  // downloads. Leaving out a step leaves the next one with nothing to do.
  bench().step(A);
  pump(A);
  bench().step(B);
  pump(B);
  EXPECT_EQ(state_of(B, wrong), uint8_t(State::Ready));
  EXPECT_EQ(state_of(B, lying), uint8_t(State::Failed));
}

TEST_F(FileReceive, ForgottenParcelIsAskedForAgainAndComesBackUnderGenerationOne) {
  Put p = put_parcel(1, 5007, pattern(3 * 1048576 + 1, 8));
  announce(5007, {p.desc});
  relay().parcels().forget(p.created.handle);
  pump(B);
  ASSERT_EQ(state_of(B, p), uint8_t(State::Unavailable));
  EXPECT_EQ(followups(B), 0u);

  bench().open_dialog(B, A);
  handle_request_attachment_again(core(B), A, p.key.attachment_id().to_vec());
  // Counted after the request is sent but before A reads it, so the two checks below can tell the
  // inbox pass from the upload step.
  const size_t created = relay().parcels().parcels_created();
  bench().step(A);
  // Answered from the pump's upload step, not inside the inbox pass.
  EXPECT_EQ(relay().parcels().parcels_created(), created);
  EXPECT_EQ(core(A).pending.reuploads.with([](std::vector<state::Reupload>& l) { return l.size(); }), 1u);
  pump(A);
  EXPECT_EQ(relay().parcels().parcels_created(), created + 1);
  EXPECT_EQ(status(A, p).generation, 1u);
  // Finds the new parcel by the creation key for generation 1. A's record has to point at this
  // handle now, not at the forgotten one.
  auto regen = relay().parcels().handle_of(net::parcel_creation_key(p.key.attachment_id(), 1));
  ASSERT_TRUE(regen.has_value());
  EXPECT_TRUE(relay().parcels().parcel(*regen)->committed);
  EXPECT_EQ(core(A).parcels->parcel_handle(p.key), regen);

  bench().step(B);
  // The new descriptor puts B back at the start of a download, from Unavailable to Announced, and
  // raises its generation from 0 to 1.
  EXPECT_EQ(state_of(B, p), uint8_t(State::Announced));
  EXPECT_EQ(status(B, p).generation, 1u);
  pump(B);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Ready));
  const fs::path out = dir_ / "again";
  handle_save_attachment(core(B), A, p.key.attachment_id().to_vec(), out.string());
  EXPECT_TRUE(read_all(out) == p.content);
}

TEST_F(FileReceive, AskingWithAnOlderGenerationRepeatsTheNewerDescriptor) {
  Put p = put_parcel(1, 5008, pattern(3000, 2));
  parcel::ParcelGrant grant{parcel::ParcelGrant::Kind::Sender, p.created.expires_unix, p.created.upload,
                            p.created.download, p.created.revoke};
  // Moves A to generation 2 on the same relay parcel, while the message announced next still gives
  // B generation 0. B's request therefore names an older generation than the one A holds.
  ASSERT_TRUE(core(A).parcels->apply_descriptor(p.key, 2, p.created.handle, grant).ok());
  announce(5008, {p.desc});
  // The relay still has the parcel; one answer of 410 is enough to make B give it up. That is why
  // the repeated descriptor, with the same handle, leads to a complete download without an upload.
  relay().parcels().inject(ParcelEndpoint::Fetch, RelayFault::with_status(410));
  pump(B);
  ASSERT_EQ(state_of(B, p), uint8_t(State::Unavailable));
  bench().open_dialog(B, A);
  handle_request_attachment_again(core(B), A, p.key.attachment_id().to_vec());
  const size_t created = relay().parcels().parcels_created();
  bench().step(A);
  pump(A);
  EXPECT_EQ(relay().parcels().parcels_created(), created) << "no upload";
  bench().step(B);
  EXPECT_EQ(status(B, p).generation, 2u);
  pump(B);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Ready));
}

TEST_F(FileReceive, AskingAgainSendsNothingUnlessUnavailable) {
  Put p = put_parcel(1, 5009, pattern(100, 2));
  announce(5009, {p.desc});
  bench().open_dialog(B, A);
  // Counted after the announcement, so a request sent in either state below would show as a new
  // frame for A.
  const size_t before = bench().frames_for(A).size();
  handle_request_attachment_again(core(B), A, p.key.attachment_id().to_vec());  // Announced
  pump(B);
  handle_request_attachment_again(core(B), A, p.key.attachment_id().to_vec());  // Ready
  EXPECT_EQ(bench().frames_for(A).size(), before);
}

TEST_F(FileReceive, CancelWithdrawsTheWholeMessageAndRevokesOnlySentParcels) {
  Put one = put_parcel(1, 5010, pattern(100, 1));
  Put two = put_parcel(2, 5010, pattern(200, 2));
  announce(5010, {one.desc, two.desc});
  pump(B);
  ASSERT_EQ(state_of(B, two), uint8_t(State::Ready));

  bench().open_dialog(B, A);
  // Names one of the two attachments, yet both records and the row have to go: cancelling works on
  // the message that holds the attachment.
  handle_cancel_attachment(core(B), A, one.key.attachment_id().to_vec());
  EXPECT_TRUE(core(B).net_auth.list_revocations().empty()) << "a received parcel has no revoke capability";
  EXPECT_EQ(state_of(B, one), parcel::kParcelStateNoRecord);
  EXPECT_EQ(state_of(B, two), parcel::kParcelStateNoRecord);
  EXPECT_TRUE(rows(B, A).empty());

  bench().open_dialog(A, B);
  // Here the other attachment is named, with the same result at A. These parcels were sent by A,
  // so each leaves a revocation for the relay.
  handle_cancel_attachment(core(A), B, two.key.attachment_id().to_vec());
  const auto revocations = core(A).net_auth.list_revocations();
  ASSERT_EQ(revocations.size(), 2u);
  std::set<std::string> handles;
  for (const auto& r : revocations) handles.insert(std::get<net::ParcelRevocation>(r.target).handle);
  // Compared as a set, since the order in which the two revocations are listed does not matter.
  EXPECT_EQ(handles, (std::set<std::string>{one.created.handle, two.created.handle}));
  EXPECT_EQ(state_of(A, one), parcel::kParcelStateNoRecord);
  EXPECT_EQ(state_of(A, two), parcel::kParcelStateNoRecord);
  EXPECT_TRUE(rows(A, B).empty());
}

// Spoils one thing at a time in an otherwise good descriptor and expects no record, no queue entry
// and, at the end, no request. An id and a transaction of its own for each case keep a result from
// being carried over to the next.
TEST_F(FileReceive, CraftedDescriptorStoresAndRequestsNothing) {
  Put good = put_parcel(1, 5011, pattern(100, 1));
  struct Case {
    const char* name;
    std::function<void(chat::AttachmentDescriptorV1&)> spoil;
  };
  const std::vector<Case> cases = {
      {"handle steering a path", [](auto& d) { d.handle = "x/revoke"; }},
      {"handle climbing out", [](auto& d) { d.handle = "../auth/token"; }},
      {"handle with CR LF", [](auto& d) { d.handle = "h\r\nX-Evil: 1"; }},
      {"capability with CR LF", [](auto& d) { d.download_capability = "cap\r\nX-Evil: 1"; }},
      {"empty capability", [](auto& d) { d.download_capability.clear(); }},
      {"above the largest attachment",
       [](auto& d) {
         // Counts that fit this size: 2,000,000,001 bytes need 30518 frames of 64 KiB and 1908
         // parts of 1 MiB. With the counts right, the size limit is what has to refuse it.
         d.reference.size = 2'000'000'001;
         d.frame_count = 30518;
         d.part_count = 1908;
       }},
      {"part count off", [](auto& d) { d.part_count = 2; }},
      {"frame count off", [](auto& d) { d.frame_count = 0; }},
      {"counts near overflow",
       [](auto& d) {
         // Rounding up by adding before dividing would wrap around at this size and give a small
         // count, so the check has to hold without overflowing.
         d.reference.size = UINT64_MAX;
         d.frame_count = UINT64_MAX;
         d.part_count = UINT64_MAX;
       }},
  };
  uint64_t txn = 6000;
  uint8_t id = 10;
  for (const auto& c : cases) {
    chat::AttachmentDescriptorV1 d = good.desc;
    d.reference.attachment_id = attachment(id++);
    c.spoil(d);
    announce(++txn, {d});
    EXPECT_EQ(core(B)
                  .parcels->parcel_status(parcel::ParcelKey(group(), pid(B), pid(A), d.reference.attachment_id, txn))
                  .state,
              parcel::kParcelStateNoRecord)
        << c.name;
    EXPECT_EQ(followups(B), 0u) << c.name;
  }
  pump(B);
  // One check for all the cases: had any of them left work behind, this pass would have asked the
  // relay for it.
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(FileReceive, RequestsFailingTheAddressingCheckAreDroppedAndARefusalChangesNothing) {
  Put p = put_parcel(1, 5012, pattern(100, 3));
  announce(5012, {p.desc});
  relay().parcels().inject(ParcelEndpoint::Fetch, RelayFault::with_status(404));
  pump(B);
  ASSERT_EQ(state_of(B, p), uint8_t(State::Unavailable));
  const AttachmentId& id = p.key.attachment_id();
  // Addressed to C, and naming another transaction: no answer, no upload.
  send_parcel_control(core(B), group(), pid(A), build_parcel_control(1, pid(C), 5012, id, 0, {}));
  // Kind 1 is a request. This one is addressed to A but names transaction 5013, while the parcel
  // belongs to 5012.
  send_parcel_control(core(B), group(), pid(A), build_parcel_control(1, pid(A), 5013, id, 0, {}));
  // Counted before A reads the two requests, so any answer to them would show as a new frame for
  // B.
  const size_t b_frames = bench().frames_for(B).size();
  bench().step(A);
  pump(A);
  EXPECT_EQ(bench().frames_for(B).size(), b_frames);
  // The one parcel is the original from put_parcel().
  EXPECT_EQ(relay().parcels().parcels_created(), 1u);

  // A no longer holds a sent parcel: it refuses, and B stays Unavailable.
  ASSERT_TRUE(core(A).parcels->set_parcel_state(p.key, State::Failed).ok());
  bench().open_dialog(B, A);
  handle_request_attachment_again(core(B), A, id.to_vec());
  bench().step(A);
  // Unlike the two dropped requests, this one is well addressed, so A does answer: one more frame,
  // the refusal.
  EXPECT_EQ(bench().frames_for(B).size(), b_frames + 1);
  bench().step(B);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Unavailable));

  // A descriptor of B's own generation is ignored.
  const std::string text = p.created.handle + ",1," + p.created.download;
  const ByteView payload(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  send_parcel_control(core(A), group(), pid(B), build_parcel_control(2, pid(B), 5012, id, 0, payload));
  bench().step(B);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Unavailable));
  EXPECT_EQ(followups(B), 0u);
}

// Messages a modified client may send, each followed by an ordinary one: what
// B stores, what it fetches, and what is on its disk after a restart. A
// message no client writes is refused whole and fetches nothing; a name is
// cut; a download that fails keeps no parts; and the ordinary message after
// each is taken in the same pass.
TEST_F(FileReceive, CraftedMessagesAreBoundedByTheReceiver) {
  struct Case {
    const char* name;
    size_t parcels;  // A puts this many parcels of 100 bytes on the relay
    std::function<void(chat::DialogMessageV1&)> craft;
    bool stored;
    size_t fetches;
    uint8_t state;  // of each attachment at B, before and after the restart
    bool parts_kept;
  };
  constexpr uint8_t kNone = parcel::kParcelStateNoRecord;
  const uint8_t ready = uint8_t(State::Ready);
  // Descriptors that all name the first one's parcel under ids of their own.
  auto one_parcel_named = [](size_t n) {
    return [n](chat::DialogMessageV1& m) {
      // A copy, not a reference: the next line clears the list it comes from.
      const chat::AttachmentDescriptorV1 d = m.attachments.front();
      m.attachments.clear();
      for (size_t i = 0; i < n; ++i) {
        m.attachments.push_back(d);
        std::array<uint8_t, 16> id{};
        id[0] = 0xc0;
        // The index takes two bytes, as 2,000 does not fit in one: copy 1999 gets 07 cf. The byte
        // after them comes from the transaction, and 0xc0 in front keeps these ids apart from
        // those of attachment().
        id[1] = static_cast<uint8_t>(i >> 8);
        id[2] = static_cast<uint8_t>(i);
        id[3] = static_cast<uint8_t>(m.client_txn_id);
        m.attachments.back().reference.attachment_id = AttachmentId(id);
      }
    };
  };
  const std::vector<Case> cases = {
      {"name of 30,000 bytes", 1, [](auto& m) { m.attachments[0].reference.filename = std::string(30000, 'n'); }, true,
       1, ready, true},
      {"eleven attachments", 11, [](auto&) {}, false, 0, kNone, false},
      {"one parcel named twice", 1, one_parcel_named(2), false, 0, kNone, false},
      {"one parcel named 2,000 times", 1, one_parcel_named(2000), false, 0, kNone, false},
      {"one attachment twice", 1, [](auto& m) { m.attachments.push_back(m.attachments[0]); }, false, 0, kNone, false},
      {"mime and blurhash at their bounds", 1,
       [](auto& m) {
         // "application/" is 12 bytes long, so the whole type is exactly kMaxMimeBytes, the
         // longest that is still taken. A later case goes one byte over and is refused.
         m.attachments[0].reference.mime = "application/" + std::string(chat::kMaxMimeBytes - 12, 'x');
         m.attachments[0].reference.blurhash = std::string(chat::kMaxBlurhashBytes, 'L');
       },
       true, 1, ready, true},
      {"ten attachments, the cap", 10, [](auto&) {}, true, 10, ready, true},
      {"mime of 30,000 bytes", 1, [](auto& m) { m.attachments[0].reference.mime = std::string(30000, 'x'); }, false, 0,
       kNone, false},
      {"mime one byte over", 1,
       [](auto& m) { m.attachments[0].reference.mime = std::string(chat::kMaxMimeBytes + 1, 'x'); }, false, 0, kNone,
       false},
      {"blurhash of 30,000 bytes", 1, [](auto& m) { m.attachments[0].reference.blurhash = std::string(30000, 'L'); },
       false, 0, kNone, false},
      {"capability of 513 bytes", 1,
       [](auto& m) { m.attachments[0].download_capability = std::string(chat::kMaxParcelTokenBytes + 1, 'c'); }, false,
       0, kNone, false},
      {"text one byte over", 1, [](auto& m) { m.text = std::string(chat::kMaxTextBytes + 1, 't'); }, false, 0, kNone,
       false},
      {"a key that does not open the parcel", 1, [](auto& m) { m.attachments[0].dek[0] ^= 1; }, true, 1,
       uint8_t(State::Failed), false},
  };
  // Like announce(), but without a row at A and without B's pass: both messages of a case have to
  // be in the mailbox before B reads.
  auto post = [&](const chat::DialogMessageV1& m) {
    auto ct = encrypt_message(core(A), group(), m);
    ASSERT_TRUE(ct.has_value());
    const Bytes frame = messaging::encode_application_frame({group(), std::move(*ct)});
    ASSERT_EQ(post_frame(core(A), base(), mailbox(B), frame).kind, PostOutcome::Kind::Ok);
  };
  auto find_row = [&](uint64_t txn) -> std::optional<chat::ChatRow> {
    for (auto& r : rows(B, A))
      if (r.client_txn_id == txn) return r;
    return std::nullopt;
  };
  // Part files B keeps for an attachment.
  auto bytes_kept = [&](const AttachmentId& id) {
    // A folder that does not exist sets ec, the loop is not entered and the sum is 0, so an
    // attachment B never recorded counts as keeping nothing.
    const fs::path dir = parcel::parcel_group_dir(bench().member(B).data_dir, group()) / hex_encode(id.bytes());
    uint64_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) n += it->file_size();
    return n;
  };
  // Kept in the order of the cases, since the checks after the restart pair the two lists by
  // index.
  std::vector<chat::DialogMessageV1> sent;
  // Files B's pass replaced for each message: the MANIFEST among them once,
  // whatever the number of attachments.
  std::vector<uint64_t> step_renames;
  uint8_t next_id = 30;
  uint64_t txn = 7000;
  for (const auto& c : cases) {
    // Steps by two because the ordinary message of each case takes txn + 1.
    txn += 2;
    chat::DialogMessageV1 m{pid(B), "files", 1000, txn, chat::MessageKind::Plain, {}, true};
    for (size_t i = 0; i < c.parcels; ++i) {
      const uint8_t id = next_id++;
      m.attachments.push_back(put_parcel(id, txn, pattern(100, id)).desc);
    }
    c.craft(m);
    post(m);
    post(chat::DialogMessageV1{
        pid(B), std::string("after ") + c.name, 1000, txn + 1, chat::MessageKind::Plain, {}, false});
    const size_t before = fetches();
    // Read right before and after B's inbox pass, so that uploads by A and the downloads in
    // pump(B) stay out of the count.
    const uint64_t renames = talvir::testing::sync_counts().renames;
    bench().step(B);
    step_renames.push_back(talvir::testing::sync_counts().renames - renames);
    pump(B);
    EXPECT_EQ(fetches() - before, c.fetches) << c.name;
    auto row = find_row(txn);
    EXPECT_EQ(row.has_value(), c.stored) << c.name;
    if (row) {
      EXPECT_EQ(row->attachments.size(), m.attachments.size()) << c.name;
      for (size_t i = 0; i < row->attachments.size(); ++i) {
        // An overlong name is cut and the message kept, unlike an overlong type or blurhash, which
        // has the message refused. The two that pass are therefore compared unchanged.
        EXPECT_LE(row->attachments[i].filename.size(), parcel::kMaxNameBytes) << c.name;
        EXPECT_EQ(row->attachments[i].mime, m.attachments[i].reference.mime) << c.name;
        EXPECT_EQ(row->attachments[i].blurhash, m.attachments[i].reference.blurhash) << c.name;
      }
    }
    EXPECT_TRUE(find_row(txn + 1).has_value()) << "the message after " << c.name << " was not taken";
    EXPECT_EQ(followups(B), 0u) << c.name;
    sent.push_back(std::move(m));
  }

  // Both after the dialog's first message, whose pass also made its files.
  EXPECT_EQ(step_renames[6], step_renames[5]) << "ten attachments cost what one does";

  ASSERT_TRUE(bench().restart(B));
  const size_t before = fetches();
  pump(B);
  EXPECT_EQ(fetches(), before) << "nothing is fetched again after the restart";
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const chat::DialogMessageV1& m = sent[k];
    EXPECT_EQ(find_row(m.client_txn_id).has_value(), c.stored) << c.name;
    for (const auto& d : m.attachments) {
      const parcel::ParcelKey at(group(), pid(B), pid(A), d.reference.attachment_id, m.client_txn_id);
      EXPECT_EQ(core(B).parcels->parcel_status(at).state, c.state) << c.name;
      // One sealed frame of 100 bytes.
      EXPECT_EQ(bytes_kept(d.reference.attachment_id), c.parts_kept ? 100u + 16u : 0u) << c.name;
    }
  }
}

// Free space as the test sets it, for every core of the bench.
struct SpaceProbe {
  // 10 GiB free out of the 20 GiB reported below, far above the floor unless a test lowers it.
  std::atomic<uint64_t> free_bytes{uint64_t{10} << 30};
  // When set, free_bytes after the next answer: a part stored takes room.
  std::atomic<uint64_t> then{0};
  // The returned function refers to this object, so the SpaceProbe must outlive every call the
  // core makes to it.
  parcel::DiskSpaceProbe probe() {
    return [this](const fs::path&) -> std::optional<parcel::DiskSpace> {
      // The answer is the value from before the change; then is taken and reset to 0 in one step,
      // so it acts once. Since 0 means not set, it cannot be used to drop the free space to
      // nothing.
      const uint64_t now = free_bytes.load();
      if (const uint64_t next = then.exchange(0)) free_bytes = next;
      return parcel::DiskSpace{now, uint64_t{20} << 30};
    };
  }
};

// B's one attachment of its dialog with A as the page is told of it.
AttachmentView shown_attachment(TalvirBridge& b) {
  auto page = dialog_page(b, 10);
  return page.empty() || page.back().attachments.empty() ? AttachmentView{} : page.back().attachments.front();
}

// Below the floor no part is fetched or stored and the row says why; the
// download goes on, from the part it reached, once there is room again.
TEST_F(FileReceive, ADownloadWaitsForRoomAndGoesOnWhenThereIsRoomAgain) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  SpaceProbe space;
  core(B).parcels->set_disk_space_probe(space.probe());
  Put p = put_parcel(1, 5020, pattern(2 * 1048576 + 1, 4));
  bench().open_dialog(B, A);
  // 1 GiB and a part's room are left of 20 GiB: the floor there is 1 GiB.
  space.free_bytes = GiB + 1048832 - 1;
  announce(5020, {p.desc});
  pump(B);
  EXPECT_EQ(fetches(), 0u);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Announced));
  EXPECT_TRUE(shown_attachment(core(B)).waiting_for_room);
  EXPECT_EQ(followups(B), 1u) << "it waits in the queue";
  pump(B);
  EXPECT_EQ(fetches(), 0u);

  // Room for one part: the first is stored, the rest waits.
  space.free_bytes = GiB + 1048832;
  space.then = GiB;
  pump(B);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(status(B, p).stored_part_count, 1u);
  pump(B);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Downloading));
  EXPECT_TRUE(shown_attachment(core(B)).waiting_for_room);

  space.free_bytes = 10 * GiB;
  pump(B);
  // One fetch from before the wait and two now: the stored part is not fetched again.
  EXPECT_EQ(fetches(), 3u);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Ready));
  EXPECT_FALSE(shown_attachment(core(B)).waiting_for_room);
  EXPECT_EQ(followups(B), 0u);
}

// A pass spends a bounded time starting parts, then lets the inbox be read:
// the rest of the download comes in the next pass, which it asks for.
TEST_F(FileReceive, DownloadsLeaveTheInboxItsTurn) {
  SpaceProbe space;
  // Each part takes two seconds on the cores' clock.
  core(B).parcels->set_disk_space_probe([&](const fs::path& at) {
    bench().clock().advance(std::chrono::seconds(2));
    return space.probe()(at);
  });
  Put p = put_parcel(1, 5021, pattern(3 * 1048576, 5));
  announce(5021, {p.desc});
  (void)core(B).wake_channel->drain();
  pump(B);
  EXPECT_EQ(fetches(), 2u) << "parts begun within three seconds";
  EXPECT_EQ(state_of(B, p), uint8_t(State::Downloading));
  // The channel was emptied just before the pump, so this wake comes from that pass and not from
  // the announcement.
  EXPECT_TRUE(core(B).wake_channel->drain()) << "the next pass is asked for";
  pump(B);
  EXPECT_EQ(fetches(), 3u);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Ready));
}

// B's folder on a small file system of its own: a tmpfs of 8 MiB, far below
// the floor, grown to 3 GiB later. Mounting needs the right to; without it
// the test is skipped.
class FileReceiveOnASmallDisk : public FileReceive {
 protected:
  void SetUp() override {
    mount_ = fs::temp_directory_path() / ("talvir-small-disk-" + std::to_string(::getpid()));
    fs::create_directories(mount_);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0) {
      // Saved at once, since removing the folder may change errno before the message is written.
      const int e = errno;
      fs::remove(mount_);
      // Leaves SetUp() before the base class is set up. The test body is skipped, but gtest still
      // calls TearDown(), which is why that looks at mounted_ first.
      GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(e);
    }
    mounted_ = true;
    // Has to be set before the base SetUp(), which makes the members' folders. dir_ stays in the
    // ordinary temporary folder, so A's source files take no room here.
    root_ = mount_ / "members";
    FileReceive::SetUp();
  }
  void TearDown() override {
    if (!mounted_) return;
    // The base goes first: a file still open on the mount would make umount fail as busy.
    FileReceive::TearDown();
    EXPECT_EQ(::umount(mount_.c_str()), 0) << std::strerror(errno);
    fs::remove(mount_);
  }
  // A remount changes the size limit and keeps the files, so B's record and queue entry carry on
  // across the growth.
  bool grow(const char* size) {
    return ::mount("tmpfs", mount_.c_str(), "tmpfs", MS_REMOUNT,
                   (std::string("size=") + size + ",mode=0700").c_str()) == 0;
  }

  fs::path mount_;
  bool mounted_ = false;
};

TEST_F(FileReceiveOnASmallDisk, ADownloadWaitsUntilTheFileSystemHasRoom) {
  const auto space = parcel::statvfs_disk_space(bench().member(B).data_dir);
  ASSERT_TRUE(space);
  // Shows that B's data folder really is on the small mount; otherwise the test would measure the
  // host's disk.
  ASSERT_LE(space->total_bytes, uint64_t{8} << 20);
  // 300,000 bytes would fit into 8 MiB. What holds the download back is the room that must stay
  // free, not the size of the file.
  Put p = put_parcel(1, 5030, pattern(300000, 6));
  bench().open_dialog(B, A);
  announce(5030, {p.desc});
  pump(B);
  EXPECT_EQ(fetches(), 0u);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Announced));
  EXPECT_TRUE(shown_attachment(core(B)).waiting_for_room);
  EXPECT_TRUE(has_pending_outgoing(core(B))) << "the program's pump keeps asking for passes";
  pump(B);
  EXPECT_EQ(fetches(), 0u);

  ASSERT_TRUE(grow("3g")) << std::strerror(errno);
  pump(B);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(state_of(B, p), uint8_t(State::Ready));
  EXPECT_FALSE(shown_attachment(core(B)).waiting_for_room);
  EXPECT_FALSE(has_pending_outgoing(core(B)));
}

// ---- The control message codec.

TEST(ParcelControlCodec, LengthsAndKinds) {
  const ParticipantId target = *ParticipantId::from_bytes(Bytes(16, 7));
  const Bytes payload = {'h', ',', '1', ',', 'd'};
  auto build = [&](uint8_t kind, ByteView pl) { return build_parcel_control(kind, target, 9, attachment(1), 3, pl); };
  using K = ParcelControlParse::Kind;
  struct Case {
    const char* name;
    Bytes bytes;
    K kind;
  };
  // Six bytes of magic and the version. Alone they are too short to count as a control message,
  // but the same bytes padded to 20 are taken as a malformed one.
  Bytes seven = {'T', 'V', 'R', 'P', 'R', 'C', 1};
  Bytes twenty = seven;
  twenty.resize(20);
  Bytes long_request = build(1, {});
  long_request.push_back(0);
  Bytes bad_version = build(1, {});
  // Byte 6 is the version; all else in this message is a valid request.
  bad_version[6] = 2;
  const std::vector<Case> cases = {
      {"7 bytes", seven, K::NotControl},
      {"other magic", Bytes(56, 'x'), K::NotControl},
      {"20 bytes", twenty, K::Invalid},
      {"request of 57", long_request, K::Invalid},
      {"version 2", bad_version, K::Invalid},
      {"descriptor of 56", build(2, {}), K::Invalid},
      {"descriptor of 569", build(2, Bytes(513, 'a')), K::Invalid},
      {"descriptor of 568", build(2, Bytes(512, 'a')), K::Control},
      {"kind 4", build(4, {}), K::Invalid},
      {"request", build(1, {}), K::Control},
      {"refused", build(3, {}), K::Control},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_parcel_control(c.bytes).kind, c.kind) << c.name;

  const auto parsed = parse_parcel_control(build(2, payload));
  ASSERT_EQ(parsed.kind, K::Control);
  // A round trip through build and parse, with a different value in each field so that two swapped
  // ones would show.
  EXPECT_EQ(parsed.control, (ParcelControl{ParcelControlKind::Descriptor, target, 9, attachment(1), 3, payload}));
}

TEST(ParcelControlCodec, DescriptorPayloads) {
  auto parse = [](std::string_view s) {
    return parse_descriptor_payload(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  // A plus sign before the expiry is accepted and the number reads as 1000.
  auto ok = parse("h1,+1000,cap");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->handle, "h1");
  EXPECT_EQ(ok->expires_unix, 1000u);
  EXPECT_EQ(ok->download, "cap");
  // Too few or too many fields, an empty field, an expiry that is not a number, and characters a
  // handle or capability may not hold. The last entry gives its length, because a plain literal
  // would end at the zero byte and be tested as "h" alone.
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"h,1", "h,1,c,d", ",1,c", "h,,c", "h,1,", "h,x1,c", "x/revoke,1,c",
                                               "../auth/token,1,c", "h,1,c\r\nX: y", std::string_view("h\0,1,c", 6)})
    EXPECT_FALSE(parse(bad).has_value()) << bad;
}

}  // namespace file_receive_test
}  // namespace talvir::core
