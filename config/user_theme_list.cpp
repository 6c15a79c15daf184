/*
 * Keeps the process-wide theme list and appends themes to it.
 */
#include "config/user_theme_list.h"

#include <utility>

namespace talvenrik {

UserThemeList& userThemeList() {
  static UserThemeList list;
  return list;
}

UserTheme& addUserTheme(UserThemeList& list, std::string name, const ThemePalette& palette) {
  UserTheme& entry = list.emplace_back();
  entry.name = std::move(name);
  entry.palette = palette;
  // Must follow the palette copy, which would overwrite this pointer with the caller's.
  entry.palette.name = entry.name.c_str();
  return entry;
}

}  // namespace talvenrik
