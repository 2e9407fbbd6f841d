#pragma once
// The updater plugin's commands "plugin:updater|check", "|download",
// "|install" and "|download_and_install". The page's permission set grants
// none of them; a window that is granted them keeps its found releases and
// downloaded packages in its own resource table.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "desktop/shell/command.h"
#include "updater/check.h"

namespace talvir::desktop {

inline constexpr std::string_view kUpdaterCommands[] = {
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install"};

// A package as downloaded, with the id of the update it was downloaded for.
struct DownloadedPackage {
  uint32_t update_rid = 0;
  Bytes bytes;
};

// Shared objects of each window, addressed by ids that are never reused.
class UpdaterResources {
 public:
  using Resource = std::variant<std::shared_ptr<const updater::Update>, std::shared_ptr<const DownloadedPackage>>;
  uint32_t add(const std::string& window, Resource r);
  // ShellError when the id names nothing in that window, or another kind.
  Result<std::shared_ptr<const updater::Update>, updater::UpdaterError> update(const std::string& window,
                                                                               uint32_t rid) const;
  Result<std::shared_ptr<const DownloadedPackage>, updater::UpdaterError> bytes(const std::string& window,
                                                                                uint32_t rid) const;
  bool remove(const std::string& window, uint32_t rid);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  uint32_t next_ = 1;
  std::map<std::pair<std::string, uint32_t>, Resource> table_;
};

void register_updater_commands(shell::CommandTable& table, std::shared_ptr<UpdaterResources> resources);

}  // namespace talvir::desktop
