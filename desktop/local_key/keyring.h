#pragma once
// The keyring as this program needs it: three operations on an entry named by
// its user name under one service. A read tells an absent entry apart from a
// failure; an erase of an absent entry is a success. Failure texts ("entry: …",
// "read: …", "write: …", "erase: …") stay internal; callers turn every failure
// into keyring_unavailable.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret_bytes.h"

namespace talvir::desktop::local_key {

inline constexpr std::string_view kKeyringService = "talvir-desktop";
inline constexpr std::string_view kDataKeyEntryPrefix = "contour-enc-key";
inline constexpr std::string_view kAuthEntryPrefix = "delete-key-auth";
// The entry of installations made before installation records existed.
inline constexpr std::string_view kLegacyDataKeyEntry = "contour-enc-key";

std::string data_key_entry_name(std::string_view installation_id);
std::string auth_entry_name(std::string_view installation_id);

class KeyringStore {
 public:
  virtual ~KeyringStore() = default;
  // The secret, or none when the keyring holds no such entry.
  virtual Result<std::optional<SecretBytes>, std::string> read(std::string_view entry) = 0;
  // Creates or replaces the entry.
  virtual Result<void, std::string> write(std::string_view entry, ByteView secret) = 0;
  virtual Result<void, std::string> erase(std::string_view entry) = 0;
};

// The desktop's Secret Service under the given service name.
std::shared_ptr<KeyringStore> secret_service_keyring(std::string service);
// Whether the desktop's Secret Service answers now with a locked collection;
// a failure when no Secret Service answers. Never prompts.
Result<bool, std::string> secret_service_locked();

// One entry of a store: the installation's data key.
class DataKeyEntry {
 public:
  DataKeyEntry() = default;
  DataKeyEntry(std::shared_ptr<KeyringStore> store, std::string name)
      : store_(std::move(store)), name_(std::move(name)) {}
  Result<std::optional<SecretBytes>, std::string> read() const;
  Result<void, std::string> write(ByteView secret) const;
  Result<void, std::string> erase() const;
  const std::string& name() const { return name_; }
  const std::shared_ptr<KeyringStore>& store() const { return store_; }

 private:
  std::shared_ptr<KeyringStore> store_;
  std::string name_;
};

// A keyring in memory, for tests of the logic above it. Faults can be
// injected per operation and entry.
class MemoryKeyring : public KeyringStore {
 public:
  enum class Op { kRead, kWrite, kErase };
  // Returns a failure text when the operation must fail.
  using Fault = std::function<std::optional<std::string>(Op, std::string_view entry)>;

  Result<std::optional<SecretBytes>, std::string> read(std::string_view entry) override;
  Result<void, std::string> write(std::string_view entry, ByteView secret) override;
  Result<void, std::string> erase(std::string_view entry) override;

  void set_fault(Fault f);
  // Every operation fails, as when no Secret Service answers.
  void set_unavailable(bool on);
  // Erase answers success and keeps the entry.
  void set_erase_ignored(bool on);
  void put(std::string_view entry, ByteView secret);
  std::optional<SecretBytes> get(std::string_view entry) const;
  bool contains(std::string_view entry) const;
  size_t writes() const;

 private:
  std::optional<std::string> fault(Op op, std::string_view entry);
  mutable std::mutex mu_;
  std::map<std::string, SecretBytes, std::less<>> entries_;
  Fault fault_;
  bool unavailable_ = false;
  bool erase_ignored_ = false;
  size_t writes_ = 0;
};

}  // namespace talvir::desktop::local_key
