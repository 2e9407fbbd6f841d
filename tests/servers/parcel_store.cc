/*
 * Plays the server side of uploads in parts, held in memory: a parcel is created with its part
 * sizes, filled part by part, committed, then fetched whole or by range until it is revoked.
 * serve() routes a request, counts it, plays a fault queued for before the answer, lets answer()
 * do the work, and may then replace the reply with a fault queued for after it. receive_put()
 * takes in a PUT body and can break off the upload half-way. The parcels, the key index, the fault
 * queues and the counters share mu_. Creation needs no capability, while the other calls must
 * present the one that fits them.
 */
#include "tests/servers/parcel_store.h"

#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/rng.h"

namespace talvir::tests {
namespace {

constexpr uint64_t kLifetimeSecs = 7 * 24 * 3600;
constexpr size_t kMaxPutBody = 64 * 1024 * 1024;

std::string random_hex(size_t n) {
  Bytes b(n);
  OsRng::instance().fill(b);
  return hex_encode(b);
}

std::optional<uint64_t> decimal(std::string_view s) {
  // 19 digits at most: the largest, 9999999999999999999, still fits in 64 bits, so the sum below
  // cannot overflow. Signs and spaces are refused.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Keeps empty pieces and returns at least one: "a//b" split at '/' gives three pieces, and an
// empty input gives one empty piece, so callers may use the first and last unchecked. The pieces
// are views into s, which has to outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

std::string created_reply(const StoredParcel& p) {
  return fmt::format("{},{},{},{},{}", p.handle, p.expires_unix, p.upload, p.download, p.revoke);
}

}  // namespace

std::string_view parcel_endpoint_name(ParcelEndpoint e) {
  switch (e) {
    case ParcelEndpoint::Create: return "create";
    case ParcelEndpoint::Parts: return "parts";
    case ParcelEndpoint::Put: return "put";
    case ParcelEndpoint::Commit: return "commit";
    case ParcelEndpoint::Fetch: return "fetch";
    case ParcelEndpoint::Complete: return "complete";
    case ParcelEndpoint::Revoke: return "revoke";
    case ParcelEndpoint::kCount: break;
  }
  return "?";
}

// Keeps only a pointer to the server, which therefore has to outlive the store.
ParcelStore::ParcelStore(const LoopbackServer& server, std::function<bool(const std::string&)> device_token)
    : server_(&server), device_token_(std::move(device_token)) {}

std::optional<std::pair<ParcelEndpoint, std::string>> ParcelStore::route(const httplib::Request& req) const {
  std::string_view path = req.path;
  const std::string& m = req.method;
  if (path == "/parcel") {
    if (m == "POST") return std::pair{ParcelEndpoint::Create, std::string()};
    return std::nullopt;
  }
  if (!path.starts_with("/parcel/")) return std::nullopt;
  // 8 is the length of "/parcel/". For "/parcel/pc1/part/3" the pieces are pc1, part and 3; the
  // index is not looked at here but in answer(), which refuses a bad one with 400.
  auto seg = split(path.substr(8), '/');
  if (seg[0].empty()) return std::nullopt;
  std::string handle(seg[0]);
  if (seg.size() == 1 && m == "GET") return std::pair{ParcelEndpoint::Fetch, handle};
  if (seg.size() == 2) {
    if (seg[1] == "parts" && m == "GET") return std::pair{ParcelEndpoint::Parts, handle};
    if (seg[1] == "commit" && m == "POST") return std::pair{ParcelEndpoint::Commit, handle};
    if (seg[1] == "complete" && m == "POST") return std::pair{ParcelEndpoint::Complete, handle};
    if (seg[1] == "revoke" && m == "POST") return std::pair{ParcelEndpoint::Revoke, handle};
  }
  if (seg.size() == 3 && seg[1] == "part" && m == "PUT") return std::pair{ParcelEndpoint::Put, handle};
  return std::nullopt;
}

std::optional<RelayFault> ParcelStore::take_fault(ParcelEndpoint e, When w) {
  std::lock_guard<std::mutex> g(mu_);
  auto& q = faults_[{e, w}];
  if (q.empty()) return std::nullopt;
  RelayFault f = q.front();
  q.pop_front();
  return f;
}

bool ParcelStore::receive_put(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read,
                              std::string& body) {
  bool drop = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto& q = faults_[{ParcelEndpoint::Put, When::Before}];
    // Only a Drop at the head of the queue is taken here, as it has to act while the body is still
    // arriving. Other kinds stay queued for serve() to take.
    if (!q.empty() && q.front().kind == RelayFault::Kind::Drop) {
      q.pop_front();
      drop = true;
      ++counts_[static_cast<size_t>(ParcelEndpoint::Put)];
    }
  }
  if (!drop) {
    bool too_large = false;
    read([&](const char* data, size_t n) {
      if (body.size() + n > kMaxPutBody) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_large) {
      drop_connection(req);
      res.status = 413;
      return true;
    }
    return false;
  }
  // Half of the body arrives, then the reply breaks off; the rest is read
  // and thrown away so that the client sees the broken reply, not a reset.
  const uint64_t length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  uint64_t seen = 0;
  bool cut = false;
  read([&](const char*, size_t n) {
    seen += n;
    // With a length of 1000 the break comes once at least 500 bytes are in. The minimum of 1
    // covers a missing length or one of 0 or 1, where half would be 0.
    if (!cut && seen >= std::max<uint64_t>(1, length / 2)) {
      cut = true;
      half_close_connection(req);
    }
    return true;
  });
  // Reached when too little arrived to trigger the break above, such as an empty body.
  if (!cut) half_close_connection(req);
  res.status = 500;
  return true;
}

void ParcelStore::serve(const httplib::Request& req, httplib::Response& res) {
  // The store answers ranges itself; the server must not cut the body again.
  const_cast<httplib::Request&>(req).ranges.clear();
  auto r = route(req);
  if (!r) {
    res.status = 404;
    return;
  }
  auto [e, handle] = *r;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++counts_[static_cast<size_t>(e)];
  }
  if (auto f = take_fault(e, When::Before); f && play_fault(*f, req, res, *server_)) return;
  answer(e, handle, req, res);
  // The answer has already changed the store at this point, so the client loses the reply to a
  // request that took effect, and a retry meets the new state.
  if (auto f = take_fault(e, When::After)) {
    res.body.clear();
    res.headers.clear();
    play_fault(*f, req, res, *server_);
  }
}

void ParcelStore::answer(ParcelEndpoint e, const std::string& handle, const httplib::Request& req,
                         httplib::Response& res) {
  // Called before mu_ is taken, so the callback may itself use the store's locking methods.
  if (!device_token_(bearer_of(req))) {
    res.status = 401;
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (e == ParcelEndpoint::Create) {
    std::string key = req.get_header_value("X-TALVIR-Parcel-Creation");
    auto nums = split(req.body, ',');
    std::optional<uint64_t> parts, size, last;
    if (nums.size() == 3) {
      parts = decimal(nums[0]);
      size = decimal(nums[1]);
      last = decimal(nums[2]);
    }
    uint64_t total = 0;
    // The total size is (parts - 1) * size + last: "3,10,4" means two parts of 10 and one of 4, 24
    // bytes. Totals past 64 bits are refused here, which lets Fetch work out the same sum
    // unchecked; being at least 1, it can also have 1 taken off.
    if (key.empty() || !parts || !size || !last || *parts == 0 || *size == 0 || *last == 0 || *last > *size ||
        __builtin_mul_overflow(*parts - 1, *size, &total) || __builtin_add_overflow(total, *last, &total)) {
      res.status = 400;
      return;
    }
    // Creation can be repeated with the same key: equal numbers get the first parcel's handle and
    // capabilities again, other numbers get 409, and a revoked parcel gets 410 whatever the
    // numbers.
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      const StoredParcel& p = parcels_.at(it->second).info;
      if (p.revoked) {
        res.status = 410;
      } else if (p.part_count != *parts || p.part_size != *size || p.last_part_size != *last) {
        res.status = 409;
      } else {
        res.status = 201;
        res.set_content(created_reply(p), "text/plain");
      }
      return;
    }
    Parcel p;
    p.info.handle = "pc" + random_hex(12);
    p.info.creation_key = key;
    p.info.part_count = *parts;
    p.info.part_size = *size;
    p.info.last_part_size = *last;
    p.info.expires_unix = static_cast<uint64_t>(std::time(nullptr)) + kLifetimeSecs;
    p.info.upload = "up" + random_hex(16);
    p.info.download = "dn" + random_hex(16);
    p.info.revoke = "rv" + random_hex(16);
    res.status = 201;
    res.set_content(created_reply(p.info), "text/plain");
    by_key_[key] = p.info.handle;
    parcels_.emplace(p.info.handle, std::move(p));
    ++created_;
    return;
  }

  auto it = parcels_.find(handle);
  if (it == parcels_.end()) {
    res.status = 404;
    return;
  }
  Parcel& p = it->second;
  // Tested before the capability, so a revoked parcel answers 410 whatever capability is shown, to
  // a second revocation too.
  if (p.info.revoked) {
    res.status = 410;
    return;
  }
  const std::string cap = req.get_header_value("X-TALVIR-Parcel-Cap");
  const std::string& want = e == ParcelEndpoint::Fetch || e == ParcelEndpoint::Complete ? p.info.download
                            : e == ParcelEndpoint::Revoke                               ? p.info.revoke
                                                                                        : p.info.upload;
  if (cap != want) {
    res.status = 403;
    return;
  }
  const uint64_t n = p.info.part_count;
  switch (e) {
    case ParcelEndpoint::Parts: {
      std::string list;
      for (uint64_t i : p.info.parts) list += (list.empty() ? "" : ",") + std::to_string(i);
      res.status = 200;
      res.set_content(list, "text/plain");
      return;
    }
    case ParcelEndpoint::Put: {
      auto index = decimal(split(req.path, '/').back());
      if (!index || *index >= n) {
        res.status = 400;
        return;
      }
      if (p.info.committed) {
        res.status = 409;
        return;
      }
      // Only the last part has a size of its own. With "3,10,4", parts 0 and 1 take exactly 10
      // bytes and part 2 exactly 4.
      const uint64_t expected = *index == n - 1 ? p.info.last_part_size : p.info.part_size;
      if (req.body.size() != expected) {
        res.status = 400;
        return;
      }
      // Until the commit a part may be sent again: the new bytes replace the old, parts still
      // holds the index once, and part_stores counts both.
      p.data[*index] = req.body;
      p.info.parts.insert(*index);
      ++p.info.part_stores[*index];
      res.status = 204;
      return;
    }
    case ParcelEndpoint::Commit:
      // Put lets in only indexes below n, and each counts once, so a size of n means none is
      // missing. Committing again succeeds too.
      if (p.info.parts.size() != n) {
        res.status = 409;
        return;
      }
      p.info.committed = true;
      res.status = 204;
      return;
    case ParcelEndpoint::Fetch: {
      if (!p.info.committed) {
        res.status = 409;
        return;
      }
      const uint64_t total = (n - 1) * p.info.part_size + p.info.last_part_size;
      uint64_t first = 0, last = total - 1;
      const bool ranged = req.has_header("Range");
      if (ranged) {
        const std::string range = req.get_header_value("Range");
        std::string_view v = range;
        // Both ends are required: "bytes=5-", "bytes=-5" and lists of ranges do not give two
        // numbers and end in 416, as does an end at or past the total.
        auto ends = v.starts_with("bytes=") ? split(v.substr(6), '-') : std::vector<std::string_view>{};
        auto a = ends.size() == 2 ? decimal(ends[0]) : std::nullopt;
        auto b = ends.size() == 2 ? decimal(ends[1]) : std::nullopt;
        if (!a || !b || *a > *b || *b >= total) {
          res.status = 416;
          res.set_header("Content-Range", fmt::format("bytes */{}", total));
          return;
        }
        first = *a;
        last = *b;
      }
      std::string out;
      out.reserve(static_cast<size_t>(last - first + 1));
      // Walks the parts the range touches and cuts the first and last to fit. With "3,10,4" and
      // bytes 8-21, part 0 gives offsets 8 to 9, part 1 all 10 bytes and part 2 offsets 0 to 1: 14
      // bytes. at() finds each part, because a commit needs all of them and a revoked parcel was
      // turned away above.
      for (uint64_t i = first / p.info.part_size; i < n && i * p.info.part_size <= last; ++i) {
        const std::string& part = p.data.at(i);
        const uint64_t start = i * p.info.part_size;
        const uint64_t from = std::max(first, start) - start;
        const uint64_t to = std::min<uint64_t>(last, start + part.size() - 1) - start;
        out.append(part, static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
      }
      res.status = ranged ? 206 : 200;
      if (ranged) res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, total));
      res.set_content(std::move(out), "application/octet-stream");
      return;
    }
    case ParcelEndpoint::Complete:
      if (!p.info.committed) {
        res.status = 409;
        return;
      }
      ++p.info.completions;
      res.status = 204;
      return;
    case ParcelEndpoint::Revoke:
      p.info.revoked = true;
      // Frees the bytes but keeps the record, so that later calls get 410 and not 404.
      p.data.clear();
      res.status = 204;
      return;
    case ParcelEndpoint::Create:
    case ParcelEndpoint::kCount: break;
  }
  res.status = 404;
}

void ParcelStore::inject(ParcelEndpoint e, RelayFault f, int times) {
  std::lock_guard<std::mutex> g(mu_);
  for (int i = 0; i < times; ++i) faults_[{e, When::Before}].push_back(f);
}

void ParcelStore::inject_after(ParcelEndpoint e, RelayFault f, int times) {
  std::lock_guard<std::mutex> g(mu_);
  for (int i = 0; i < times; ++i) faults_[{e, When::After}].push_back(f);
}

void ParcelStore::clear_faults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
}

void ParcelStore::forget(const std::string& handle) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = parcels_.find(handle);
  if (it == parcels_.end()) return;
  // The key has to go along with the parcel: a left-over entry would lead a repeated creation to a
  // handle that parcels_.at() no longer finds. Afterwards the handle gets 404 and the key makes a
  // new parcel.
  by_key_.erase(it->second.info.creation_key);
  parcels_.erase(it);
}

size_t ParcelStore::count(ParcelEndpoint e) const {
  std::lock_guard<std::mutex> g(mu_);
  return counts_[static_cast<size_t>(e)];
}

size_t ParcelStore::parcels_created() const {
  std::lock_guard<std::mutex> g(mu_);
  return created_;
}

std::vector<std::string> ParcelStore::handles() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [h, _] : parcels_) out.push_back(h);
  return out;
}

std::optional<StoredParcel> ParcelStore::parcel(const std::string& handle) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = parcels_.find(handle);
  if (it == parcels_.end()) return std::nullopt;
  return it->second.info;
}

std::optional<std::string> ParcelStore::handle_of(const std::string& creation_key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = by_key_.find(creation_key);
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ParcelStore::sealed_bytes(const std::string& handle) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = parcels_.find(handle);
  // Gives nothing until each part is stored, and nothing again after a revocation has cleared
  // them; a commit is not asked for.
  if (it == parcels_.end() || it->second.data.size() != it->second.info.part_count) return std::nullopt;
  std::string out;
  for (const auto& [_, part] : it->second.data) out += part;
  return out;
}

}  // namespace talvir::tests
