// Key tests that run twice: against the in-memory keyring, and (under
// tests/keyring/with-keyring.sh, which sets TALVIR_REAL_KEYRING) against a
// real Secret Service in a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/local_key/deletion.h"
#include "desktop/local_key/installation.h"
#include "desktop/local_key/testing/test_support.h"

namespace talvir::desktop::local_key {
namespace keyring_backed_test {
using namespace test;

enum class Backend { kMemory, kReal };

// Only the presence of the variable counts; setting it to an empty value enables the real tests
// too.
bool real_keyring_enabled() { return std::getenv("TALVIR_REAL_KEYRING") != nullptr; }

// Runs each test body against the backend given as parameter. The folder is new for every test,
// but a real Secret Service is shared between them, so tests rely on entry names that carry an
// installation or random id to stay apart.
class KeyringBacked : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kReal) {
      // Skipping in SetUp keeps the test body from running, so keyring_ is never used while it is
      // still null.
      if (!real_keyring_enabled()) GTEST_SKIP() << "real keyring tests run under tests/keyring/with-keyring.sh";
      keyring_ = secret_service_keyring(std::string(kKeyringService));
    } else {
      keyring_ = std::make_shared<MemoryKeyring>();
    }
  }
  fsys::path root() const { return dir_.path() / "data"; }
  // Opening the same root again stands for a restart of the program: it must find the same
  // installation id. A failure is recorded without ending the test, and the caller then gets an
  // empty handle.
  InstallationHandle open_ok() {
    auto h = open_installation(root(), keyring_, sealed_file_reader());
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : local_key_error_text(h.error()));
    return h.ok() ? std::move(h).value() : InstallationHandle{};
  }
  Result<LoadedDataKey, LocalKeyError> load(const InstallationHandle& h, bool allow_create) {
    return load_or_create_data_key(h.data_key, h.core_folder, allow_create, sealed_file_reader());
  }
  Result<std::optional<SecretBytes>, std::string> read(std::string_view entry) { return keyring_->read(entry); }

  TempDir dir_;
  std::shared_ptr<KeyringStore> keyring_;
};

TEST_P(KeyringBacked, StoreKeepsRawBytesAndTellsAbsenceFromFailure) {
  // A random suffix makes sure the entry is absent at the start, even in a keyring that other
  // tests have written to.
  const std::string entry = "contour-enc-key.test-" + *random_hex_id();
  auto absent = read(entry);
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_FALSE(absent->has_value());

  Bytes raw;
  // The values wrap at 256, for example i = 7 gives 259 % 256 = 3, and i = 0 gives a leading zero
  // byte. Zero bytes would cut short a secret handled as a C string, and the 0xff set below is not
  // valid UTF-8, so only a store that keeps raw bytes and their length passes.
  for (int i = 0; i < 32; ++i) raw.push_back(static_cast<uint8_t>(i * 37 % 256));
  raw[3] = 0x00;
  raw[4] = 0xff;
  ASSERT_TRUE(keyring_->write(entry, raw).ok());
  auto got = read(entry);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(equal_ct((*got)->view(), raw));

  Bytes other(32, 0x01);
  ASSERT_TRUE(keyring_->write(entry, other).ok());
  EXPECT_TRUE(equal_ct(read(entry)->value().view(), other)) << "a write replaces the entry";

  ASSERT_TRUE(keyring_->erase(entry).ok());
  EXPECT_FALSE(read(entry)->has_value());
  EXPECT_TRUE(keyring_->erase(entry).ok()) << "erasing an absent entry succeeds";
}

TEST_P(KeyringBacked, DataKeyIsCreatedOnceForAnEmptyFolderAndFoundAfterwards) {
  auto h = open_ok();
  auto first = load(h, true);
  ASSERT_TRUE(first.ok()) << local_key_error_text(first.error());
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->key.size(), 32u);
  auto stored = read("contour-enc-key." + h.installation_id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_TRUE(equal_ct((*stored)->view(), first->key.view()));

  // Seals data under the new key, so the second load has something to check the stored key
  // against. That load passes allow_create as false, which proves the key was found and not made
  // again.
  seal_into(h.core_folder, first->key);
  auto again = open_ok();
  EXPECT_EQ(again.installation_id, h.installation_id);
  auto second = load(again, false);
  ASSERT_TRUE(second.ok()) << local_key_error_text(second.error());
  EXPECT_FALSE(second->created);
  EXPECT_TRUE(second->key == first->key);
}

TEST_P(KeyringBacked, AbsentKeyBesideDataIsNeverRecreated) {
  auto h = open_ok();
  // No key was ever written for this data. Creation is allowed in the next call, so the refusal
  // can only come from the data being there.
  seal_into(h.core_folder, Bytes(32, 9));
  auto r = load(h, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), LocalKeyError::kKeyMissingWithData);
  EXPECT_FALSE(read(h.data_key.name())->has_value());

  // An instance lock alone is no data, but creation must still be allowed.
  fsys::remove(h.core_folder / "data.sealed");
  spit(h.core_folder / ".instance.lock", "");
  // With creation not allowed, an absent key gives this same error even though the sealed data is
  // gone; the next line shows that allow_create alone makes the difference.
  EXPECT_EQ(load(h, false).error(), LocalKeyError::kKeyMissingWithData);
  EXPECT_TRUE(load(h, true).ok());
}

TEST_P(KeyringBacked, PresentKeyMustHaveTheRightLengthAndOpenTheData) {
  auto h = open_ok();
  Bytes key(32, 0x21);
  seal_into(h.core_folder, key);
  // One byte short and one byte long of the required 32. A wrong length has its own error,
  // distinct from the one for a key of 32 bytes that does not open the data, as tried below.
  for (size_t n : {31u, 33u}) {
    ASSERT_TRUE(h.data_key.write(Bytes(n, 0x21)).ok());
    EXPECT_EQ(load(h, true).error(), LocalKeyError::kKeyMaterialChanged) << n;
  }
  ASSERT_TRUE(h.data_key.write(Bytes(32, 0x22)).ok());
  EXPECT_EQ(load(h, true).error(), LocalKeyError::kCorpusUnreadable);
  // The wrong key is left in place, never replaced.
  EXPECT_TRUE(equal_ct(read(h.data_key.name())->value().view(), Bytes(32, 0x22)));
  // Putting the right key back makes the load succeed, so the failed attempts above left the
  // sealed data intact.
  ASSERT_TRUE(h.data_key.write(key).ok());
  EXPECT_TRUE(load(h, false).ok());
}

TEST_P(KeyringBacked, OlderEntryIsMovedIntoTheInstallationEntry) {
  Bytes key(32, 0x5a);
  // The sealed data and the older entry must both exist before open_ok, because the move happens
  // while the installation is opened.
  seal_into(root() / "contours", key);
  ASSERT_TRUE(keyring_->write(kLegacyDataKeyEntry, key).ok());
  auto h = open_ok();
  EXPECT_FALSE(read(kLegacyDataKeyEntry)->has_value());
  auto loaded = load(h, false);
  ASSERT_TRUE(loaded.ok()) << local_key_error_text(loaded.error());
  EXPECT_TRUE(equal_ct(loaded->key.view(), key));
}

TEST_P(KeyringBacked, DeletionRunsToCompletionAcrossARestart) {
  auto h = open_ok();
  auto key = load(h, true);
  ASSERT_TRUE(key.ok());
  seal_into(h.core_folder, key->key);
  {
    // The handle is moved into the store, so h must not be used after this line. The end of the
    // block destroys the store and its lease, which stands for the program exiting with the
    // deletion still pending.
    LocalStore running(std::move(h), std::make_shared<RuntimeLease>());
    auto req = request_key_deletion(&running);
    ASSERT_TRUE(req.ok()) << req.error().code;
    EXPECT_EQ(req->code, "restart_pending");
  }
  // The next start.
  LocalStore store(open_ok(), std::make_shared<RuntimeLease>());
  // The order matters: resuming detaches the data and erases the key, finishing reports
  // completion, and acknowledging removes the journal. Until then the store may not be opened, and
  // the new key is requested only after all three.
  auto resumed = resume_key_deletion(store);
  ASSERT_TRUE(resumed.ok()) << local_key_error_text(resumed.error());
  EXPECT_TRUE(resumed->data_detached);
  EXPECT_FALSE(resumed->may_open_store);
  EXPECT_FALSE(read(store.handle.data_key.name())->has_value()) << "the key is erased";
  auto fin = finish_key_deletion(store);
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(fin->code, "completed");
  ASSERT_TRUE(acknowledge_deletion(store).ok());
  EXPECT_FALSE(fsys::exists(store.handle.journal_path));
  // A fresh key for the fresh, empty store.
  auto fresh = load_or_create_data_key(store, true);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->created);
  EXPECT_FALSE(fresh->key == key->key);
}

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kReal ? "SecretService" : "InMemory";
}
INSTANTIATE_TEST_SUITE_P(Memory, KeyringBacked, ::testing::Values(Backend::kMemory), backend_name);
// Registered whether or not the variable is set; without it these cases show up as skipped instead
// of disappearing from the run.
INSTANTIATE_TEST_SUITE_P(RealKeyring, KeyringBacked, ::testing::Values(Backend::kReal), backend_name);

// Locks every collection of the running Secret Service (gnome-keyring locks
// without a prompt; unlocking would need one, so this runs in a keyring of its own).
bool lock_all_collections() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    g_clear_error(&e);
    return false;
  }
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", "/org/freedesktop/secrets/collection/login");
  // g_variant_new consumes the builder, and the call takes over the floating tuple, so neither
  // needs releasing here on success or failure.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                            "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  // The reply does not depend on the connection, so releasing the connection here covers both the
  // failure and the success path.
  g_object_unref(bus);
  if (!r) {
    g_clear_error(&e);
    return false;
  }
  g_variant_unref(r);
  // Means only that the service answered the call. The caller confirms the resulting state through
  // secret_service_locked.
  return true;
}

TEST(RealKeyringLocked, LockedCollectionReadsAsAFailureAndNoKeyIsMadeOverIt) {
  // Needs both variables, because locking the keyring would make other tests that share it fail.
  if (!real_keyring_enabled() || !std::getenv("TALVIR_KEYRING_MAY_LOCK"))
    GTEST_SKIP() << "runs in its own private keyring (ctest local_key_locked_keyring)";
  TempDir dir;
  auto keyring = secret_service_keyring(std::string(kKeyringService));
  auto h = open_installation(dir.path() / "data", keyring, sealed_file_reader());
  ASSERT_TRUE(h.ok()) << local_key_error_text(h.error());
  Bytes key(32, 0x77);
  // Written while the keyring is still unlocked, so that a real entry lies behind the lock for the
  // read below.
  ASSERT_TRUE(h->data_key.write(key).ok());

  // Baseline: without it, a keyring that was locked from the start would satisfy the later check.
  auto before = secret_service_locked();
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_FALSE(*before);
  ASSERT_TRUE(lock_all_collections());
  auto after = secret_service_locked();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(*after) << "the start-up screen must be able to say the keyring is locked";
  auto present = keyring->read(h->data_key.name());
  EXPECT_FALSE(present.ok()) << "a locked entry must not read as present or absent";
  auto never_written = keyring->read("contour-enc-key.never-written");
  EXPECT_FALSE(never_written.ok()) << "absence cannot be told while the keyring is locked";
  // Creation is allowed and no data was sealed in this folder, so a read that reported absence
  // would lead to a new key here. The read failure has to stop that.
  auto loaded = load_or_create_data_key(h->data_key, h->core_folder, true, sealed_file_reader());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), LocalKeyError::kKeyringUnavailable);
  EXPECT_EQ(open_installation(dir.path() / "data", keyring, sealed_file_reader()).error(),
            LocalKeyError::kKeyringUnavailable);
}

}  // namespace keyring_backed_test
}  // namespace talvir::desktop::local_key
