// The self-updater's rules: error keys from failure texts, semantic-version
// precedence, and minisign verification (against the minisign tool too).
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/update/app_update.hpp"
#include "app/update/component.hpp"
#include "app/update/minisign.hpp"
#include "app/update/semver.hpp"
#include "config/app_config.hpp"
#include "update_support.hpp"

using namespace tessmaril_lib::app_update;
using namespace tessmaril_test;

namespace {

TEST(UpdateErrorKey, FirstMatchingWordInOrderAfterAsciiLowerCasing) {
  // "bad signature while the network was down" contains both a verify word and a network word, and
  // must yield upd.errVerify. Matching is a substring test after lower-casing A–Z only:
  // "disconnected" contains "connect", and a non-ASCII byte before "connect" does not stop the
  // match.
  const std::pair<const char*, const char*> cases[] = {
      {"Connection refused", "upd.errNetwork"},  // "connect"
      {"Operation TIMED OUT", "upd.errNetwork"},
      {"bad signature while the network was down", "upd.errVerify"},
      {"", "upd.errOther"},
      {"could not VERIFY the archive", "upd.errVerify"},
      {"request Timeout", "upd.errNetwork"},
      {"DNS lookup failed", "upd.errNetwork"},
      {"network error: Couldn't resolve host name", "upd.errNetwork"},
      {"the update service answered HTTP status 500", "upd.errOther"},
      {"disconnected", "upd.errNetwork"},  // plain substring test
      // Only A-Z are folded: a Kelvin sign or dotted capital I stays as it is.
      {"SİGNATURE", "upd.errOther"},
      {"\xE2\x84\xAA" "connect", "upd.errNetwork"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(error_key(text), key) << '"' << text << '"';
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedence) {
  // Parsing is strict, and the rejections show the rules. No leading zeros in numeric parts or in
  // numeric pre-release identifiers. No empty identifiers, and no characters outside letters,
  // digits and '-'. No surrounding spaces or "v" prefix. A major of 2^64 overflows and is refused,
  // while 2^64−1 is accepted.
  for (const char* ok : {"0.0.0", "1.4.2", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                         "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0-a-b--c"})
    EXPECT_TRUE(parse_semver(ok)) << ok;
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                          "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "-1.2.3",
                          "1.2.3-+b", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;

  // Each is older than the next.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.4.2-rc.1", "1.4.2", "1.4.10",
                         "1.10.0", "2.0.0", "18446744073709551615.0.0"};
  // Every ordered pair is compared, so the sign is checked in both directions: c < 0 exactly when
  // i < j, and c == 0 only on the diagonal.
  for (std::size_t i = 0; i < std::size(chain); ++i)
    for (std::size_t j = 0; j < std::size(chain); ++j) {
      const int c = compare(*parse_semver(chain[i]), *parse_semver(chain[j]));
      EXPECT_EQ(c < 0, i < j) << chain[i] << " vs " << chain[j];
      EXPECT_EQ(c == 0, i == j) << chain[i] << " vs " << chain[j];
    }
  // Build metadata is ignored for precedence but preserved by to_string.
  EXPECT_EQ(compare(*parse_semver("1.4.2+a"), *parse_semver("1.4.2+b")), 0);
  EXPECT_EQ(to_string(*parse_semver("1.5.0-rc.1+build.7")), "1.5.0-rc.1+build.7");
}

class Minisign : public ::testing::Test {
 protected:
  // A fresh random key for each test.
  TestKey key;
  std::vector<std::uint8_t> data = bytes_of("release archive bytes\n");
  PublicKey pub() { return parse_public_key(key.public_key_b64()).value(); }
};

// Splits on '\n' and drops any text after the last newline. A '\r' before a newline stays part of
// its line.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  for (std::size_t j; (j = file.find('\n', i)) != std::string::npos; i = j + 1) lines.push_back(file.substr(i, j - i));
  return lines;
}

// Replaces line `n` (0-based) of a signature file.
std::string with_line(const std::string& file, std::size_t n, const std::string& line) {
  auto lines = lines_of(file);
  lines[n] = line;
  std::string out;
  // Every line, the last one included, is written back with a trailing '\n'.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(Minisign, AcceptsOnlyAnIntactSignatureByTheKey) {
  ASSERT_TRUE(parse_public_key(key.public_key_b64()).ok());
  EXPECT_TRUE(verify(pub(), data, key.sign(data, true)).ok()) << "prehashed ED";
  EXPECT_TRUE(verify(pub(), data, key.sign(data, false)).ok()) << "legacy Ed";
  std::string crlf = key.sign(data);
  // Inserts '\r' before each '\n'. Adding 2 to p moves past both the inserted '\r' and the '\n',
  // so each newline is handled once.
  for (std::size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.insert(p, "\r");
  EXPECT_TRUE(verify(pub(), data, crlf).ok()) << "CRLF line breaks";

  const std::string good = key.sign(data);
  // The decoded signature line is a 2-byte algorithm tag, an 8-byte key id, then the signature
  // (see TestKey::sign). Index 20 therefore lies inside the signature bytes.
  auto decoded_line = *decode_base64(lines_of(good)[1]);

  TestKey other;
  TestKey same_id_other_key;
  // Same key id, different key bytes: the verifier must check the signature against the key, not
  // just compare ids.
  same_id_other_key.id = key.id;
  auto altered = data;
  altered.back() ^= 1;
  auto swapped_alg = decoded_line;
  swapped_alg[1] = 'd';  // "ED" -> "Ed": the prehash must not be skipped
  auto unknown_alg = decoded_line;
  unknown_alg[0] = 'X';
  auto flipped_sig = decoded_line;
  flipped_sig[20] ^= 1;

  // Every one of these must fail with a message that maps to upd.errVerify, not to another error
  // key.
  const std::pair<const char*, std::string> bad[] = {
      {"another key", other.sign(data)},
      {"same key id, another key", same_id_other_key.sign(data)},
      {"legacy signature by another key", other.sign(data, false)},
      {"data altered", key.sign(altered)},
      {"algorithm switched to legacy", with_line(good, 1, base64(swapped_alg))},
      {"unknown algorithm", with_line(good, 1, base64(unknown_alg))},
      {"signature bytes altered", with_line(good, 1, base64(flipped_sig))},
      {"trusted comment altered", with_line(good, 2, "trusted comment: timestamp:1700000001\tfile:release.tar.gz")},
      {"global signature of another trusted comment", with_line(good, 3, lines_of(key.sign(data, true, "x"))[3])},
      {"global signature missing", good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
      {"signature line not Base64", with_line(good, 1, "not base64!")},
      {"signature line too short", with_line(good, 1, base64("EDabc"))},
      {"no untrusted comment", with_line(good, 0, "comment: x")},
      {"no trusted comment prefix", with_line(good, 2, "timestamp:1700000000\tfile:release.tar.gz")},
      {"empty", ""},
      {"extra line", good + "more\n"},
  };
  for (const auto& [name, sig] : bad) {
    auto r = verify(pub(), data, sig);
    EXPECT_FALSE(r.ok()) << name;
    if (!r.ok()) {
      EXPECT_EQ(error_key(r.failure().message), "upd.errVerify") << name << ": " << r.failure().message;
    }
  }
}

TEST_F(Minisign, AnIntactSignatureYieldsItsTrustedComment) {
  // On success, verify yields the trusted comment text exactly as signed.
  const auto r = verify(pub(), data, key.sign(data, true, "timestamp:1\tversion:1.5.0"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "timestamp:1\tversion:1.5.0");
}

TEST(SignedVersion, TheTrustedCommentsOneVersionField) {
  // The expected rule, shown by these cases: the comment's tab-separated fields must contain
  // exactly one field beginning with the case-sensitive "version:", and that field must have a
  // non-empty value. Repeating the field is refused even when both values agree.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"version:1.5.0", "1.5.0"},
      {"timestamp:1700000000\tfile:tessmaril.tar.gz\tversion:1.5.0-rc.1+build.7", "1.5.0-rc.1+build.7"},
      {"version:1.5.0\tfile:x.tar.gz", "1.5.0"},
      {"timestamp:1700000000\tfile:release.tar.gz", std::nullopt},  // minisign's default comment
      {"", std::nullopt},
      {"version:", std::nullopt},
      {"version:1.5.0\tversion:1.5.0", std::nullopt},  // named twice
      {"version:1.5.0\tversion:1.3.0", std::nullopt},
      {"versions:1.5.0", std::nullopt},
      {"Version:1.5.0", std::nullopt},
      {"file:version:1.5.0", std::nullopt},
      {"release version:1.5.0", std::nullopt},  // fields are separated by tabs only
  };
  for (const auto& [comment, version] : cases) EXPECT_EQ(signed_version(comment), version) << comment;
}

TEST_F(Minisign, PublicKeysAreReadStrictly) {
  EXPECT_EQ(tessmaril_lib::config::UPDATE_PUBLIC_KEY.size(), 152u);
  EXPECT_TRUE(parse_public_key(tessmaril_lib::config::UPDATE_PUBLIC_KEY).ok());
  // The key text decodes to two lines: the untrusted comment and the key line. `key_line` keeps
  // its trailing newline.
  const std::string line = *decode_base64(key.public_key_b64());
  const std::string key_line = line.substr(line.find('\n') + 1);
  // Each of these is rejected: not Base64, a comment with no key line, a wrong comment prefix, a
  // key line too short to hold a key, and trailing extra data.
  for (const std::string& bad : {std::string("not base64"), base64("untrusted comment: x\n"),
                                 base64("comment: x\n" + key_line), base64("untrusted comment: x\nRWQ=\n"),
                                 base64(line + "extra\n")}) {
    Step<PublicKey> k = parse_public_key(bad);
    EXPECT_FALSE(k.ok()) << bad;
    if (!k.ok()) {
      EXPECT_EQ(error_key(k.failure().message), "upd.errOther") << k.failure().message;
    }
  }
}

// The minisign tool and our verifier agree in both directions.
TEST_F(Minisign, AgreesWithTheMinisignTool) {
  TempDir dir;
  const std::string pub = dir.file("k.pub"), sec = dir.file("k.key"), file = dir.file("data.bin");
  // True only if the shell command exits with status 0. This test needs the minisign tool on PATH.
  const auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  // -W creates a key pair without a password, so signing later needs no input.
  ASSERT_TRUE(sh("minisign -G -W -p '" + pub + "' -s '" + sec + "'"));
  write_tree(dir.str(), {{"data.bin", "release archive bytes\n"}});
  // The tool's .pub file is Base64-encoded as a whole, which matches the form public_key_b64
  // produces.
  const PublicKey tool_key = parse_public_key(base64(read_text(pub))).value();
  for (const char* legacy : {"", "-l"}) {
    SCOPED_TRACE(*legacy ? "legacy" : "prehashed");
    ASSERT_TRUE(sh("minisign -S " + std::string(legacy) + " -s '" + sec + "' -m '" + file +
                   "' -t \"$(printf 'file:data.bin\\tversion:1.5.0')\""));
    const std::string sig = read_text(file + ".minisig");
    const auto comment = verify(tool_key, data, sig);
    ASSERT_TRUE(comment.ok());
    EXPECT_EQ(signed_version(comment.value()), "1.5.0");
    // The same tool signature must be refused once the data differs by one byte.
    EXPECT_FALSE(verify(tool_key, bytes_of("release archive bytes!"), sig).ok());
  }
  // Our test signer makes what the tool accepts.
  write_tree(dir.str(), {{"data.bin.minisig", key.sign(data)}});
  const std::string our_key_b64 = lines_of(*decode_base64(key.public_key_b64()))[1];
  // -H makes the tool require a prehashed signature, so sign()'s default output must be prehashed
  // for this to pass.
  EXPECT_TRUE(sh("minisign -V -H -P '" + our_key_b64 + "' -m '" + file + "'"));
  write_tree(dir.str(), {{"data.bin.minisig", TestKey().sign(data)}});
  // A signature from a freshly made key must be refused by the tool under our public key.
  EXPECT_FALSE(sh("minisign -V -P '" + our_key_b64 + "' -m '" + file + "'"));
}

}  // namespace
