// SPDX-License-Identifier: MIT
#include "bridge/signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace oq::bridge {

namespace {

// The fields a signature or an encryption covers, under a label of each use's own, so
// that neither can stand for the other; NULs keep the fields apart.
std::string covered_fields(std::string_view label, std::string_view topic, std::uint64_t seq,
                           std::int64_t time_us) {
  // With label L, topic t, number 7 and time 5 this gives L, NUL, t, NUL, 7, NUL, 5. Without the
  // NULs, number 1 at time 23 and number 12 at time 3 would both end in 123.
  std::string m(label);
  m += '\0';
  m += topic;
  m += '\0';
  m += std::to_string(seq);
  m += '\0';
  m += std::to_string(time_us);
  return m;
}

std::string message_text(std::string_view topic, std::uint64_t seq, std::int64_t time_us, std::string_view line) {
  std::string m = covered_fields("orbiquill-signal-1", topic, seq, time_us);
  // The line goes last because it may hold NULs itself: the first four already end the label,
  // topic, number and time, so nothing in the line can pass for one of those.
  m += '\0';
  m += line;
  return m;
}

std::string hex(const unsigned char* p, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    // High half first, so 0xa3 becomes "a3". The digits are lower case and signed_by compares
    // text, so a signature in upper case does not match.
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace

std::string signature(const key& k, std::string_view topic, std::uint64_t seq, std::int64_t time_us,
                      std::string_view line) {
  const std::string m = message_text(topic, seq, time_us, line);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(m.data()), m.size(),
       out, &len);
  return hex(out, len);
}

bool signed_by(const std::vector<key>& keys, std::string_view sig, std::string_view topic, std::uint64_t seq,
               std::int64_t time_us, std::string_view line) {
  bool good = false;
  for (const auto& k : keys) {
    const std::string want = signature(k, topic, seq, time_us, line);
    // The loop goes on after a match, so its length does not tell which key fitted. Sizes are
    // compared first because CRYPTO_memcmp reads want.size() bytes from both sides and would run
    // past a shorter sig.
    good |= want.size() == sig.size() && CRYPTO_memcmp(want.data(), sig.data(), want.size()) == 0;
  }
  return good;
}

key encryption_key(const key& k) {
  static constexpr char label[] = "orbiquill-encrypt-1";
  key ek(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  // The label's closing NUL is left out, so 19 characters are hashed. Both ends must hash the same
  // bytes or their encryption keys differ.
  HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(label),
       sizeof label - 1, ek.data(), &len);
  // Cut to the 32 bytes of a SHA-256 digest: encrypt refuses a key of another size and decrypt
  // skips it.
  ek.resize(len);
  return ek;
}

namespace {

// What GCM authenticates besides the line; the same fields as a signature's, under a
// label of its own.
std::string associated_data(std::string_view topic, std::uint64_t seq, std::int64_t time_us) {
  // These fields are not in the encrypted payload, so decrypt has to be given the same values to
  // rebuild them.
  return covered_fields("orbiquill-encrypt-1", topic, seq, time_us);
}

using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

unsigned char* bytes(std::string& s, std::size_t at = 0) { return reinterpret_cast<unsigned char*>(s.data() + at); }
const unsigned char* bytes(std::string_view s, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data() + at);
}

}  // namespace

std::optional<std::string> encrypt(const key& ek, std::string_view topic, std::uint64_t seq, std::int64_t time_us,
                                   std::string_view line) {
  // GCM's ciphertext is as long as its input, so a line of 5 bytes needs 33, with the ciphertext
  // at 12 and the tag at 17.
  std::string out(nonce_bytes + line.size() + tag_bytes, '\0');
  if (ek.size() != 32 || RAND_bytes(bytes(out), nonce_bytes) != 1) return std::nullopt;
  const std::string aad = associated_data(topic, seq, time_us);
  cipher_ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, last = 0;
  // The order matters: the associated data goes in first, with no output buffer, then the line,
  // and the tag can be read only after the final call. The first step that fails skips the rest.
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, ek.data(), bytes(out)) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), bytes(out, nonce_bytes), &len, bytes(line),
                                    static_cast<int>(line.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), bytes(out, nonce_bytes + static_cast<std::size_t>(len)), &last) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_bytes,
                                      bytes(out, nonce_bytes + line.size())) == 1;
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> decrypt(const std::vector<key>& eks, std::string_view topic, std::uint64_t seq,
                                   std::int64_t time_us, std::string_view payload) {
  // Keeps the subtraction below from wrapping around. A payload of exactly 28 bytes passes and
  // stands for an empty line.
  if (payload.size() < nonce_bytes + tag_bytes) return std::nullopt;
  const std::size_t n = payload.size() - nonce_bytes - tag_bytes;
  const std::string aad = associated_data(topic, seq, time_us);
  // The tag is set from a copy: the library takes it through a non-const pointer.
  std::string tag(payload.substr(nonce_bytes + n));
  for (const auto& ek : eks) {
    if (ek.size() != 32) continue;
    std::string line(n, '\0');
    cipher_ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0, last = 0;
    // The update call writes plaintext before anything is authenticated; the final call checks the
    // tag, which must be set by then. So the line may be returned only when the whole chain
    // succeeds.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, ek.data(), bytes(payload)) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), bytes(line), &len, bytes(payload, nonce_bytes),
                                      static_cast<int>(n)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_bytes, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), bytes(line, static_cast<std::size_t>(len)), &last) == 1;
    if (ok) return line;
    // What failed to authenticate is no line of anybody's: not kept.
    OPENSSL_cleanse(line.data(), line.size());
  }
  return std::nullopt;
}

}  // namespace oq::bridge
