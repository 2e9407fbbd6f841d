#pragma once
// One exchange with the wake service over the wake thread's kept connection:
// the URL is the base URL followed by the path as written, the body is read
// (up to 64 KiB) before the status is judged, and only a 200 with a JSON body
// succeeds. Nothing is retried or reported here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "core/bridge/net/status.h"
#include "http/kept_connection.h"

namespace talvir::core::net {

inline constexpr size_t kWakeReplyLimit = 64 * 1024;

using WakeConnection = http::KeptConnection;

enum class WakeMethod : uint8_t { Get, Post };

struct WakeRequest {
  ByteView body;
  std::optional<std::chrono::milliseconds> timeout;  // libcurl's own limit, if any
  WakeMethod method = WakeMethod::Get;
  std::string_view base_url;
  WakeConnection* connection = nullptr;
  std::string_view path;  // starts with "/"
  std::optional<std::string_view> bearer;
  // Asked while the exchange waits; true abandons it with Transport.
  std::function<bool()> interrupted;
  // How soon `interrupted` must be asked again at the latest.
  std::function<std::chrono::milliseconds()> ask_within;
};

struct WakeReply {
  nlohmann::json value;
  std::optional<uint64_t> server_date;  // Unix seconds from the Date header
};

Result<WakeReply, RelayError> wake_http_request(const WakeRequest& req);

// A reply as the exchange judges it: the status tables, the body cap and the
// JSON parse.
Result<WakeReply, RelayError> judge_wake_reply(const http::HttpReply& reply);

// Retry-After's delay: visible ASCII only, trimmed, decimal with an optional
// "+", fitting 64 bits.
std::optional<uint64_t> wake_retry_after(std::optional<std::string_view> value);

}  // namespace talvir::core::net
