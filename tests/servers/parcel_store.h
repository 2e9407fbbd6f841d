#pragma once
// The loopback relay's parcels: what the real relay's parcel endpoints keep
// and answer, in memory, with faults per endpoint.
//
//   POST /parcel                   Bearer (device token), "X-TALVIR-Parcel-Creation",
//                                  body "{parts},{part size},{last part size}":
//                                  201 "handle,expires,upload,download,revoke";
//                                  a creation key seen before answers its parcel
//                                  again (409 when the sizes differ)
//   GET  /parcel/{h}/parts         upload capability: 200 "0,1,3" (parts held)
//   PUT  /parcel/{h}/part/{i}      upload capability, exactly the part's size
//                                  (400 otherwise), before the commit (409
//                                  after): stores it, 204
//   POST /parcel/{h}/commit        upload capability, every part held (409
//                                  otherwise): 204
//   GET  /parcel/{h}               download capability, committed (409
//                                  otherwise), "Range: bytes=a-b": 206 with
//                                  those bytes (416 outside the parcel); no
//                                  Range: 200 with all of them
//   POST /parcel/{h}/complete      download capability, committed: 204
//   POST /parcel/{h}/revoke        revoke capability: drops the data, 204; from
//                                  then on every request for it answers 410
//
// An unknown or missing token is 401, an unknown handle 404 (also after
// forget()), a wrong capability 403. Requests are checked in that order.
//
// Faults are queued per endpoint and played before the request takes
// effect, or, queued with inject_after, after it (a reply lost on the way
// back). A dropped PUT reads half of the body and then cuts the connection:
// nothing is stored.
#include <httplib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/servers/relay.h"

namespace talvir::tests {

enum class ParcelEndpoint : uint8_t { Create, Parts, Put, Commit, Fetch, Complete, Revoke, kCount };

std::string_view parcel_endpoint_name(ParcelEndpoint e);

// What the store holds of one parcel, as a test reads it.
struct StoredParcel {
  std::string handle;
  std::string creation_key;
  uint64_t part_count = 0;
  uint64_t part_size = 0;
  uint64_t last_part_size = 0;
  uint64_t expires_unix = 0;
  std::string upload, download, revoke;
  std::set<uint64_t> parts;                // indexes held
  std::map<uint64_t, size_t> part_stores;  // index -> times it was stored
  bool committed = false;
  size_t completions = 0;
  bool revoked = false;
};

class ParcelStore {
 public:
  // What the relay lends the store: the server (for stalls) and whether a
  // Bearer token is one of its device tokens.
  ParcelStore(const LoopbackServer& server, std::function<bool(const std::string& token)> device_token);
  ParcelStore(const ParcelStore&) = delete;
  ParcelStore& operator=(const ParcelStore&) = delete;

  // Answers a parcel request whose body has been read.
  void serve(const httplib::Request& req, httplib::Response& res);
  // A PUT comes here before its body is read: true when a dropped-connection
  // fault cut it off mid-body (answered); otherwise `body` holds the body.
  bool receive_put(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read,
                   std::string& body);

  void inject(ParcelEndpoint e, RelayFault f, int times = 1);
  void inject_after(ParcelEndpoint e, RelayFault f, int times = 1);
  void clear_faults();

  // The relay loses the parcel, as if it had expired: 404 from now on.
  void forget(const std::string& handle);

  // Requests that reached each endpoint, faulted ones included.
  size_t count(ParcelEndpoint e) const;
  size_t parcels_created() const;
  std::vector<std::string> handles() const;
  std::optional<StoredParcel> parcel(const std::string& handle) const;
  std::optional<std::string> handle_of(const std::string& creation_key) const;
  // The parcel's parts in order, joined; none unless every part is held.
  std::optional<std::string> sealed_bytes(const std::string& handle) const;

 private:
  struct Parcel {
    StoredParcel info;
    std::map<uint64_t, std::string> data;
  };
  enum class When : uint8_t { Before, After };
  std::optional<RelayFault> take_fault(ParcelEndpoint e, When w);
  // The endpoint and handle of a request, or none for a path the store
  // does not serve.
  std::optional<std::pair<ParcelEndpoint, std::string>> route(const httplib::Request& req) const;
  void answer(ParcelEndpoint e, const std::string& handle, const httplib::Request& req, httplib::Response& res);

  const LoopbackServer* server_;
  std::function<bool(const std::string&)> device_token_;
  mutable std::mutex mu_;
  std::map<std::string, Parcel> parcels_;
  std::map<std::string, std::string> by_key_;  // creation key -> handle
  std::map<std::pair<ParcelEndpoint, When>, std::deque<RelayFault>> faults_;
  std::array<size_t, static_cast<size_t>(ParcelEndpoint::kCount)> counts_{};
  size_t created_ = 0;
};

}  // namespace talvir::tests
