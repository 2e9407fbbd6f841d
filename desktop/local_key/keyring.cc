/*
 * Builds the entry names for an installation and implements two things: a handle bound to one
 * named entry, and a keyring held in memory. The handle forwards each operation to its store under
 * its own name and passes the result back unchanged. The in-memory keyring guards its map, fault
 * switches and write counter with one mutex. Its read, write and erase consult the faults before
 * they touch the map, while put, get and contains bypass them, so a test can arrange or inspect
 * entries even while operations are set to fail.
 */
#include "desktop/local_key/keyring.h"

namespace talvir::desktop::local_key {

// An id of "ab12" gives "contour-enc-key.ab12". The dot is added even for an empty id, so the
// result never equals the bare legacy entry name.
std::string data_key_entry_name(std::string_view installation_id) {
  return std::string(kDataKeyEntryPrefix) + "." + std::string(installation_id);
}
std::string auth_entry_name(std::string_view installation_id) {
  return std::string(kAuthEntryPrefix) + "." + std::string(installation_id);
}

Result<std::optional<SecretBytes>, std::string> DataKeyEntry::read() const {
  // A default-constructed entry has no store. That is reported as a failure, not as an empty
  // optional, which would mean the key is absent.
  if (!store_) return err(std::string("entry: no keyring"));
  return store_->read(name_);
}
Result<void, std::string> DataKeyEntry::write(ByteView secret) const {
  if (!store_) return err(std::string("entry: no keyring"));
  return store_->write(name_, secret);
}
Result<void, std::string> DataKeyEntry::erase() const {
  if (!store_) return err(std::string("entry: no keyring"));
  return store_->erase(name_);
}

// Call with mu_ held. The mutex is not recursive, so an installed fault function must not call
// back into this keyring.
std::optional<std::string> MemoryKeyring::fault(Op op, std::string_view entry) {
  if (unavailable_) return std::string("the keyring service is not running");
  if (fault_) return fault_(op, entry);
  return std::nullopt;
}

Result<std::optional<SecretBytes>, std::string> MemoryKeyring::read(std::string_view entry) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto f = fault(Op::kRead, entry)) return err("read: " + *f);
  auto it = entries_.find(entry);
  if (it == entries_.end()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(it->second);
}

Result<void, std::string> MemoryKeyring::write(std::string_view entry, ByteView secret) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto f = fault(Op::kWrite, entry)) return err("write: " + *f);
  entries_.insert_or_assign(std::string(entry), SecretBytes(secret));
  // Reached only when no fault fired, so failed writes are not counted, and neither is put.
  ++writes_;
  return {};
}

Result<void, std::string> MemoryKeyring::erase(std::string_view entry) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto f = fault(Op::kErase, entry)) return err("erase: " + *f);
  // Tested after the faults, so an injected erase failure still wins over the pretended success.
  if (erase_ignored_) return {};
  auto it = entries_.find(entry);
  if (it != entries_.end()) entries_.erase(it);
  return {};
}

void MemoryKeyring::set_fault(Fault f) {
  std::lock_guard<std::mutex> g(mu_);
  fault_ = std::move(f);
}
void MemoryKeyring::set_unavailable(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  unavailable_ = on;
}
void MemoryKeyring::set_erase_ignored(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  erase_ignored_ = on;
}
void MemoryKeyring::put(std::string_view entry, ByteView secret) {
  std::lock_guard<std::mutex> g(mu_);
  entries_.insert_or_assign(std::string(entry), SecretBytes(secret));
}
std::optional<SecretBytes> MemoryKeyring::get(std::string_view entry) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(entry);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}
bool MemoryKeyring::contains(std::string_view entry) const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.find(entry) != entries_.end();
}
size_t MemoryKeyring::writes() const {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}

}  // namespace talvir::desktop::local_key
