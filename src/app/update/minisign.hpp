// Minisign signatures, verified with libsodium.
//
//   auto key = parse_public_key(config::UPDATE_PUBLIC_KEY);  // Base64 of the .pub file
//   Step<std::string> comment = verify(key.value(), archive_bytes, signature_file_text);
//
// A signature file is four lines: an untrusted comment, the signature line
// (Base64 of the algorithm "Ed" or "ED", the 8-byte key id and the 64-byte
// Ed25519 signature), the trusted comment, and the global signature over the
// signature and the trusted comment's text. "ED" signs the BLAKE2b-512 hash
// of the data; "Ed" (legacy) signs the data itself. Both are accepted; the
// key id must be the public key's and both signatures must verify. Only then
// is the trusted comment known to come from the key's holder.
//
// Every failure's message speaks of the signature. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/update/failure.hpp"

namespace tessmaril_lib::app_update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `file_base64`: the public-key file (untrusted comment line, key line) in
// Base64, as the update settings hold it.
Step<PublicKey> parse_public_key(std::string_view file_base64);

// Checks `signature_file` (the text of a .minisig file) over `data`; answers
// its trusted comment (the text after "trusted comment: ") when both
// signatures verify.
Step<std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data, std::string_view signature_file);

// Strict standard Base64 (with padding, no line breaks); none when malformed.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace tessmaril_lib::app_update
