/*
 * Verifies minisign signatures with libsodium. parse_public_key turns the Base64 of a public-key
 * file into a key id and an Ed25519 key; verify checks a .minisig text against data and that key.
 * Both decode with decode_base64 and split with lines_of, requiring an exact line count and the
 * comment prefixes. verify checks the data signature first, then the global signature over the
 * signature bytes and the trusted comment, and answers the comment only when both pass. libsodium
 * is started lazily through sodium_ready.
 */
#include "app/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tessmaril_lib::app_update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // A function-local static is initialised once, even across threads; a failed start is
  // remembered, so every later check fails too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines of a small text file; a final line break ends the last line, "\r\n"
// counts as one break.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", but
  // "a\n\nb" keeps the empty middle line, so a blank line changes the count and the callers reject
  // the file.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Failure bad(std::string_view why) { return {"invalid signature: " + std::string(why)}; }

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Every four characters decode to at most three bytes, with three spare for a short tail; 56
  // characters get a 45-byte buffer.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // With no ignored characters, libsodium stops at the first character it cannot use; the end
  // check turns any such leftover into a failure instead of a silent truncation.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  // Shrinks to the bytes actually decoded.
  out.resize(len);
  return out;
}

Step<PublicKey> parse_public_key(std::string_view file_base64) {
  const auto file = decode_base64(file_base64);
  if (!file) return Failure{"the update public key is not Base64"};
  const auto lines = lines_of(*file);
  // Exactly two lines; a final line break is fine because lines_of adds no empty last line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return Failure{"the update public key is not a minisign public-key file"};
  const auto line = decode_base64(lines[1]);
  // 42 bytes: two for the algorithm, eight for the key id and 32 for the key; only "Ed" is
  // accepted for a key.
  if (!line || line->size() != 42 || line->compare(0, 2, "Ed") != 0)
    return Failure{"the update public key is not an Ed25519 minisign key"};
  PublicKey key;
  // The offsets 2 and 10 follow that layout.
  std::memcpy(key.key_id.data(), line->data() + 2, 8);
  std::memcpy(key.key.data(), line->data() + 10, 32);
  return key;
}

Step<std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data, std::string_view signature_file) {
  if (!sodium_ready()) return Failure{"signature check unavailable: libsodium did not start"};
  const auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return bad("not a minisign signature file");
  const auto sig_line = decode_base64(lines[1]);
  // 74 bytes: two for the algorithm, eight for the key id and a 64-byte signature.
  if (!sig_line || sig_line->size() != 74) return bad("malformed signature line");
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return bad("malformed global signature line");

  const auto* line = reinterpret_cast<const unsigned char*>(sig_line->data());
  // "ED" means the data was hashed before signing; any other tag than "ED" or "Ed" is refused.
  const bool prehashed = sig_line->compare(0, 2, "ED") == 0;
  if (!prehashed && sig_line->compare(0, 2, "Ed") != 0) return bad("unknown signature algorithm");
  // The key id is compared before any cryptography, so a file made with another key gets its own
  // message.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), line + 2))
    return bad("signed with another key (key id mismatch)");
  const unsigned char* sig = line + 10;

  int rc;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // Unkeyed BLAKE2b over all the data, with the largest output size, 64 bytes.
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig, hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig, data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return bad("the signature does not match the data");

  // The trusted comment is bound to the signature by the global signature.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment text, without its
  // prefix or line break.
  std::vector<unsigned char> signed_part(sig, sig + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  signed_part.data(), signed_part.size(), key.key.data()) != 0)
    return bad("the global signature over the trusted comment does not verify");
  // Copied because `comment` views `signature_file`, which the caller owns.
  return std::string(comment);
}

}  // namespace tessmaril_lib::app_update
