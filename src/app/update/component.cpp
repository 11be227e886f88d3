/*
 * Runs an update check from settings to installation. obtain_updater parses the compiled-in public
 * key and the running version and resolves the architecture, and the resulting Updater is passed
 * to every later call. check fills the endpoint's placeholders, fetches the release description
 * and turns it into a Release only when it offers a newer version with a Base64 signature.
 * download fetches the archive and answers its bytes only after the minisign signature verifies
 * and its trusted comment names that same newer version. installable and install resolve the
 * install prefix the same way, so writability can be checked before any download.
 */
#include "app/update/component.hpp"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "app/update/bundle_install.hpp"
#include "app/update/https_get.hpp"
#include "config/app_config.hpp"

namespace tessmaril_lib::app_update {

namespace {

// The RFC 3986 unreserved set; only these bytes pass through percent_encode unchanged.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Each other byte, including every byte of a non-ASCII UTF-8 character, becomes "%" and two
// uppercase hex digits; for example "1.5.0+b" becomes "1.5.0%2Bb", while "x86_64" is unchanged.
std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then low: a space (0x20) becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Folds ASCII letters only and ignores the locale, which is all the hex digits and placeholder
// names need.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Replaces every occurrence of `from`; `fold` compares ASCII letters in
// either case (for percent-encoded hex digits).
std::string replace_all(std::string_view s, std::string_view from, std::string_view to, bool fold) {
  std::string out;
  std::size_t i = 0;
  // Scans left to right and skips past each replaced span, so inserted text is never searched
  // again; replacing "{{arch}}" in "a{{arch}}b" with "x86_64" gives "ax86_64b".
  while (i < s.size()) {
    // A match is only possible when at least `from.size()` characters remain, which also keeps the
    // loop below inside `s`.
    bool match = s.size() - i >= from.size();
    for (std::size_t k = 0; match && k < from.size(); ++k)
      match = fold ? ascii_lower(s[i + k]) == ascii_lower(from[k]) : s[i + k] == from[k];
    if (match) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string machine_arch() {
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

// The connect timeout and trust anchors always come from the settings; the total time limit and
// byte limit are the ones the caller passes for a description or an archive.
HttpsRequest request(const UpdateSettings& s, std::string url, std::string accept,
                     std::chrono::milliseconds total_timeout, std::uint64_t max_bytes) {
  return {std::move(url), std::move(accept), s.ca_file, s.connect_timeout, total_timeout, max_bytes};
}

Failure unreadable(std::string_view why) {
  return {"could not read the release description: " + std::string(why)};
}

}  // namespace

// Only the endpoint, key and version come from the compiled-in configuration; every other field
// keeps its UpdateSettings default, so the architecture comes from uname.
UpdateSettings shipped_settings() {
  UpdateSettings s;
  s.endpoint = std::string(config::UPDATE_ENDPOINT);
  s.public_key = std::string(config::UPDATE_PUBLIC_KEY);
  s.current_version = std::string(config::VERSION);
  return s;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string url(endpoint);
  // Each placeholder is replaced twice, once as written and once percent-encoded. Values are
  // encoded before insertion, so a '/', '?' or '&' in a value stays inside its own segment. With
  // "/{{target}}/{{arch}}", "linux" and "x86_64", the result is "/linux/x86_64".
  for (auto [name, value] : {std::pair{std::string_view("target"), target},
                             {std::string_view("arch"), arch},
                             {std::string_view("current_version"), current_version}}) {
    const std::string encoded_value = percent_encode(value);
    url = replace_all(url, "{{" + std::string(name) + "}}", encoded_value, false);
    // Folding makes "%7b%7barch%7d%7d" match as well as "%7B%7Barch%7D%7D"; it also folds the
    // letters of the name itself.
    url = replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", encoded_value, true);
  }
  return url;
}

// Reads the key, then the version, then the architecture, and returns the first failure met.
Step<Updater> obtain_updater(const UpdateSettings& settings) {
  Step<PublicKey> key = parse_public_key(settings.public_key);
  if (!key.ok()) return key.failure();
  const auto current = parse_semver(settings.current_version);
  if (!current) return Failure{"the running version is not a semantic version"};
  // An explicit setting wins over uname; an empty result means uname failed.
  std::string arch = settings.arch.empty() ? machine_arch() : settings.arch;
  if (arch.empty()) return Failure{"the processor architecture is unknown"};
  return Updater{settings, key.value(), *current, std::move(arch)};
}

// An empty optional means nothing newer and is distinct from a Failure; only a newer, well-formed
// description yields a Release.
Step<std::optional<Release>> check(const Updater& up) {
  const UpdateSettings& s = up.settings;
  // The service is told the canonical spelling of the parsed running version, not the raw settings
  // text.
  Step<HttpsAnswer> answer =
      https_get(request(s, fill_endpoint(s.endpoint, s.target, up.arch, to_string(up.current)), "application/json",
                        s.description_timeout, s.description_max_bytes));
  if (!answer.ok()) return answer.failure();
  const HttpsAnswer& a = answer.value();
  // 204 is checked before the 2xx range, so it alone means nothing newer; any other 2xx answer
  // must carry a description. The status is the one after redirects.
  if (a.status == 204) return std::optional<Release>{};
  if (a.status < 200 || a.status > 299)
    return Failure{"the update service answered HTTP status " + std::to_string(a.status)};

  // Parsing with exceptions off turns malformed JSON into a discarded value instead of an
  // exception.
  const auto json = nlohmann::json::parse(a.body.begin(), a.body.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return unreadable("not a JSON object");
  // Points into `json`, so each pointer is valid only while `json` lives; null when the key is
  // missing or its value is not a string.
  const auto text = [&](const char* key) -> const std::string* {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* version = text("version");
  if (!version) return unreadable("no version");
  const auto offered = parse_semver(*version);
  if (!offered) return unreadable("the version is not a semantic version");
  // Equal or older offers are nothing newer. Running 1.5.0, an offer of 1.5.0-rc.1 compares
  // negative and "1.5.0+b2" compares equal, so both give none.
  if (compare(*offered, up.current) <= 0) return std::optional<Release>{};

  Release r;
  // The offered text is kept as sent, not re-spelled, because download compares the signed version
  // against exactly this text.
  r.version = *version;
  // Notes are optional: absent or null leaves them empty, but any other non-string value rejects
  // the whole description.
  if (const auto it = json.find("notes"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return unreadable("the notes are not text");
    r.notes = it->get<std::string>();
  }
  const std::string* url = text("url");
  if (!url) return unreadable("no archive url");
  r.url = *url;
  const std::string* signature = text("signature");
  // A missing signature, a non-string one and bad Base64 all end in the same failure; once
  // decoded, it is the .minisig file's text that verify expects.
  const auto sig_file = signature ? decode_base64(*signature) : std::nullopt;
  if (!sig_file) return unreadable("no Base64 signature");
  r.signature = *sig_file;
  return std::optional<Release>(std::move(r));
}

// Splits at every tab and keeps empty fields; only fields starting exactly with "version:" count.
// "timestamp:1\tversion:1.5.0" gives "1.5.0", while "version:" alone or two version fields give
// none.
std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  for (;;) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with(kField)) {
      // A second version field makes the comment ambiguous, so neither value is taken.
      if (found) return std::nullopt;
      found = std::string(field.substr(kField.size()));
    }
    // The last field has no tab after it.
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

// Resolves the prefix exactly as install does, so a success here refers to the place install will
// write.
Done installable(const Updater& up) {
  Step<std::string> prefix = install_prefix(up.settings.executable);
  if (!prefix.ok()) return prefix.failure();
  return check_writable(prefix.value());
}

// The body must pass, in order: a 2xx status, the signature over all its bytes, a signed version
// equal to the offered text, and that version being newer than the running one.
Step<std::vector<std::uint8_t>> download(const Updater& up, const Release& release) {
  const UpdateSettings& s = up.settings;
  Step<HttpsAnswer> answer = https_get(
      request(s, release.url, "application/octet-stream", s.archive_timeout, s.archive_max_bytes));
  if (!answer.ok()) return answer.failure();
  HttpsAnswer& a = answer.value();
  if (a.status < 200 || a.status > 299)
    return Failure{"the release download answered HTTP status " + std::to_string(a.status)};
  Step<std::string> comment = verify(up.key, a.body, release.signature);
  if (!comment.ok()) return comment.failure();
  // The texts name no version: a version is the service's text.
  const std::optional<std::string> version = signed_version(comment.value());
  if (!version) return Failure{"invalid signature: its trusted comment names no version"};
  // The comparison is on text: "1.5.0+b" and "1.5.0" differ here, even though they have equal
  // precedence.
  if (*version != release.version) return Failure{"invalid signature: it was made for another version"};
  // The newer-than-running rule is checked again on the signed text, so it does not rest only on
  // the comparison made in check.
  const auto signed_semver = parse_semver(*version);
  if (!signed_semver || compare(*signed_semver, up.current) <= 0)
    return Failure{"invalid signature: it was made for a version that is not newer"};
  // `a` refers into `answer`, so the body is moved out rather than copied.
  return std::move(a.body);
}

// The prefix is resolved again on each call; `unpacked_max_bytes` bounds what the bundle may
// expand to.
Done install(const Updater& up, std::span<const std::uint8_t> archive) {
  Step<std::string> prefix = install_prefix(up.settings.executable);
  if (!prefix.ok()) return prefix.failure();
  return install_bundle(archive, prefix.value(), up.settings.unpacked_max_bytes);
}

}  // namespace tessmaril_lib::app_update
