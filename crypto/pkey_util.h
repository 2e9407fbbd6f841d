/*
 * Gives OpenSSL key, key context and digest context handles a single owner that frees them on
 * every return path, so the wrappers can return early on errors without cleanup code.
 */
#pragma once
// Internal helpers shared by the key wrappers.
#include <openssl/evp.h>

#include <memory>

namespace talvir::crypto::detail {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

}  // namespace talvir::crypto::detail
