#pragma once

// The user's own themes, which the theme registry numbers after the built-in
// ones. Filled by the daemon's start-up before any session is built.

#include <deque>
#include <string>

#include "config/theme_palette.h"

namespace talvenrik {

struct UserTheme {
  std::string name;
  // Its name points at `name` above.
  ThemePalette palette;

  UserTheme() = default;
  UserTheme(const UserTheme&) = delete;
  UserTheme& operator=(const UserTheme&) = delete;
};

// A deque, so that entries (and the names their palettes point at) keep
// their places while the list grows.
using UserThemeList = std::deque<UserTheme>;

// The process-wide list, created empty on first use.
[[nodiscard]] UserThemeList& userThemeList();

// Appends a theme named `name`; the palette's name is pointed at the entry's
// own copy.
UserTheme& addUserTheme(UserThemeList& list, std::string name, const ThemePalette& palette);

}  // namespace talvenrik
