#pragma once
// The updater's download step: fetches an update's package whole into
// memory, reporting its chunks, then holds it to the signature rule.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "updater/check.h"

namespace talvir::updater {

using OnChunk = std::function<void(uint64_t chunk_length, std::optional<uint64_t> content_length)>;
using OnEnd = std::function<void()>;

// Digits with an optional leading "+", fitting 64 bits; anything else none.
std::optional<uint64_t> parse_content_length(std::string_view value);

// `cap`: the longest package accepted, also checked against Content-Length
// before any byte is read.
Result<Bytes, UpdaterError> download_update(const Update& u, const OnChunk& on_chunk, const OnEnd& on_end,
                                            uint64_t cap);

}  // namespace talvir::updater
