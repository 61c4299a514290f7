/*
 * Keeps one running SHA-256 and a byte count over data that arrives in pieces. The constructor
 * opens the libcrypto context, Add feeds it, and Sha256Hex can be asked at any point between.
 */
#include "manifest/script_digest.h"

#include <new>

#include <openssl/evp.h>

namespace {

std::string Hex(const unsigned char* bytes, unsigned length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

}  // namespace

void ScriptDigest::ContextFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

ScriptDigest::ScriptDigest() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

ScriptDigest::~ScriptDigest() = default;

void ScriptDigest::Add(const char* bytes, size_t length) {
  // Leaves early so that a null pointer with length 0 never reaches libcrypto.
  if (length == 0) return;
  if (EVP_DigestUpdate(context_.get(), bytes, length) != 1) throw std::bad_alloc();
  // Counted only after the update succeeded, so the size and the digest cover the same bytes.
  bytes_ += length;
}

std::string ScriptDigest::Sha256Hex() const {
  // The running context stays open for more bytes; a copy is finished.
  std::unique_ptr<evp_md_ctx_st, ContextFree> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
    throw std::bad_alloc();
  }
  // For SHA-256 length is 32, which gives 64 digits.
  return Hex(digest, length);
}
