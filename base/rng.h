#pragma once
// Randomness is injected so that tests can make ids and nonces predictable.
#include <cstdint>
#include <mutex>
#include <span>

namespace talvir {

class Rng {
 public:
  virtual ~Rng() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
  uint64_t next_u64();
};

// The operating system's generator (through OpenSSL's DRBG).
class OsRng final : public Rng {
 public:
  void fill(std::span<uint8_t> out) override;
  static OsRng& instance();
};

// Deterministic stream for tests (SplitMix64 of a seed). Never for real keys.
class FakeRng final : public Rng {
 public:
  explicit FakeRng(uint64_t seed = 1) : state_(seed) {}
  void fill(std::span<uint8_t> out) override;

 private:
  std::mutex mu_;
  uint64_t state_;
};

}  // namespace talvir
