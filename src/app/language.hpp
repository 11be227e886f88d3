// The interface language: Swedish or English, from the user's preferred
// languages. The menu bar and the page follow the same choice.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tessmaril_lib {

// The first entry that is Swedish ("sv", "sv-..", "sv_..", any letter case)
// or English decides; empty and other entries are passed over; "en" when
// nothing decides.
std::string_view language_from(std::span<const std::string_view> preferred);

// `language_from` of the system's list (LANGUAGE, LC_ALL, LC_MESSAGES, LANG
// as GLib reads them). Read afresh on every call; safe on any thread.
std::string_view app_language();

}  // namespace tessmaril_lib
