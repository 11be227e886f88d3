// The update component: what a check asks of it, in this order.
//
//   Step<Updater> up = obtain_updater(settings);          // key and version read
//   Step<std::optional<Release>> r = check(up.value());    // none: nothing newer
//   Done can = installable(up.value());                    // before any download
//   Step<std::vector<std::uint8_t>> bytes = download(up.value(), *r.value());
//   Done d = install(up.value(), bytes.value());
//
// The service is asked at the endpoint with its placeholders filled (Accept:
// application/json). It answers 204 for nothing newer, or a release
// description, a JSON object:
//   {"version": "1.5.0", "notes": "..." | null, "pub_date": "...",
//    "url": "https://.../tessmaril-1.5.0-linux-x86_64.tar.gz",
//    "signature": "<Base64 of the archive's .minisig file>"}
// A description whose version is not greater than the running one is nothing
// newer. `installable` tells whether this process runs from an installed
// prefix it may write, so that nothing is downloaded that could not be put in
// place. `download` fetches the archive (Accept: application/octet-stream)
// and answers its bytes only when its signature verifies with the compiled-in
// key and the signature's trusted comment names the offered version (a
// tab-separated field "version:1.5.0"), which must be newer than the running
// one: an old signed archive cannot be passed off as a new release.
// `install` replaces the installed bundle with the archive's
// (bundle_install.hpp).
//
// Every call blocks; each may fail with a message text. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/failure.hpp"
#include "app/update/minisign.hpp"
#include "app/update/semver.hpp"
#include "app/update/settings.hpp"

namespace tessmaril_lib::app_update {

struct Updater {
  UpdateSettings settings;
  PublicKey key;
  SemVer current;
  std::string arch;  // resolved
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the .minisig file's text
};

Step<Updater> obtain_updater(const UpdateSettings& settings);
Step<std::optional<Release>> check(const Updater& updater);
Done installable(const Updater& updater);
Step<std::vector<std::uint8_t>> download(const Updater& updater, const Release& release);
Done install(const Updater& updater, std::span<const std::uint8_t> archive);

// The version a trusted comment names: the text after "version:" in its one
// tab-separated field of that name. None when no field names a version, when
// two do, or when the version is empty.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The endpoint with each placeholder, as written or percent-encoded
// ("%7B%7Btarget%7D%7D", either case of hex digits), replaced by its value,
// percent-encoded where a URL needs it.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version);

}  // namespace tessmaril_lib::app_update
