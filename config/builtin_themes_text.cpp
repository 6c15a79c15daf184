/*
 * Holds the host's own themes as one text in the syntax of config.toml, so they need no parser or
 * table type of their own. builtinThemes in config/builtin_themes.cpp copies the text into a
 * stream, lets readConfigToml turn each [[themes]] block into an entry, and makes a palette of
 * every entry that has a name. Blocks keep their order, so a block's position in the text is also
 * the theme's index in the registry. The compiler sees only a string: a mistake in a block shows
 * when the text is read, not when it is built.
 */
#include "config/builtin_themes.h"

namespace talvenrik {

// Read at first use by the same reader as a user's config.toml. Themes 2 to
// 34 are adaptations of the published colour schemes they are named after.
std::string_view builtinThemesText() {
  // A raw string, so the quotes need no escaping and the text runs until the closing delimiter
  // that repeats the word themes. Everything between is data: lines starting with '#' are comments
  // to the reader, and the numbers in them are kept by hand. Inserting or moving a block shifts
  // the index of each theme after it, whereas adding one at the end leaves the built-in indexes
  // alone. Colours must stay quoted, as '#' starts a comment in a bare value. Each block states
  // is_dark, so the guess from background brightness is not used for these themes.
  static constexpr std::string_view kText = R"themes(# The themes this host carries, in the configuration file's own syntax.
# A user's config.toml adds its own [[themes]] blocks after these.
# Colours: the 16 ANSI colours (normal, then bright), foreground,
# background and cursor.

# 0: Noir
[[themes]]
name = "Noir"
is_dark = true
ansi = ["#2e323b", "#dd717a", "#98c896", "#e3be7c", "#72a3e8", "#c189d9", "#66c0c8", "#c8ccd4", "#5a606e", "#ea8088", "#a9d89f", "#efce8e", "#8ab5ee", "#d09fe5", "#7ccfd6", "#eaedf2"]
fg = "#c8ccd4"
bg = "#15171c"
cursor = "#e0e4ec"

# 1: Noir Clair
[[themes]]
name = "Noir Clair"
is_dark = false
ansi = ["#32363c", "#a7414c", "#416d40", "#7f5d17", "#3564a4", "#834d99", "#006e76", "#ccd2dd", "#8c93a2", "#93313e", "#345d2b", "#6b4f04", "#2e5587", "#6e4181", "#005d64", "#1c1f23"]
fg = "#32363c"
bg = "#f4f5f8"
cursor = "#22252b"

# 2: One Dark
[[themes]]
name = "One Dark"
is_dark = true
ansi = ["#282c34", "#e06c75", "#98c379", "#e5c07b", "#61afef", "#c678dd", "#56b6c2", "#abb2bf", "#5c6370", "#e06c75", "#98c379", "#e5c07b", "#61afef", "#c678dd", "#56b6c2", "#ffffff"]
fg = "#abb2bf"
bg = "#282c34"
cursor = "#abb2bf"

# 3: One Light
[[themes]]
name = "One Light"
is_dark = false
ansi = ["#383a42", "#e45649", "#50a14f", "#c18401", "#4078f2", "#a626a4", "#0184bc", "#a0a1a7", "#696c77", "#e45649", "#50a14f", "#c18401", "#4078f2", "#a626a4", "#0184bc", "#ffffff"]
fg = "#383a42"
bg = "#fafafa"
cursor = "#383a42"

# 4: Ayu Dark
[[themes]]
name = "Ayu Dark"
is_dark = true
ansi = ["#01060e", "#ea6c73", "#91b362", "#f9af4f", "#53bdfa", "#fae994", "#90e1c6", "#c7c7c7", "#686868", "#f07178", "#c2d94c", "#ffb454", "#59c2ff", "#ffee99", "#95e6cb", "#ffffff"]
fg = "#b8c4d3"
bg = "#01060e"
cursor = "#e3c46d"

# 5: Ayu Mirage
[[themes]]
name = "Ayu Mirage"
is_dark = true
ansi = ["#191e2a", "#ed8274", "#a6cc70", "#fad07b", "#6dcbfa", "#cfbafa", "#90e1c6", "#c7c7c7", "#686868", "#f28779", "#bae67e", "#ffd580", "#73d0ff", "#d4bfff", "#95e6cb", "#ffffff"]
fg = "#cccac2"
bg = "#1f2430"
cursor = "#ffcc66"

# 6: Ayu Light
[[themes]]
name = "Ayu Light"
is_dark = false
ansi = ["#000000", "#ea6c6d", "#6cbf43", "#eca944", "#3199e1", "#9e75c7", "#46ba94", "#bababa", "#323232", "#f07171", "#86b300", "#f2ae49", "#399ee6", "#a37acc", "#4cbf99", "#d1d1d1"]
fg = "#576775"
bg = "#fafafa"
cursor = "#ffa23d"

# 7: Rose Pine
[[themes]]
name = "Rose Pine"
is_dark = true
ansi = ["#26233a", "#eb6f92", "#31748f", "#f6c177", "#9ccfd8", "#c4a7e7", "#ebbcba", "#e0def4", "#6e6a86", "#eb6f92", "#31748f", "#f6c177", "#9ccfd8", "#c4a7e7", "#ebbcba", "#e0def4"]
fg = "#e0def4"
bg = "#191724"
cursor = "#e0def4"

# 8: Rose Pine Moon
[[themes]]
name = "Rose Pine Moon"
is_dark = true
ansi = ["#393552", "#eb6f92", "#3e8fb0", "#f6c177", "#9ccfd8", "#c4a7e7", "#ea9a97", "#e0def4", "#6e6a86", "#eb6f92", "#3e8fb0", "#f6c177", "#9ccfd8", "#c4a7e7", "#ea9a97", "#e0def4"]
fg = "#e0def4"
bg = "#232136"
cursor = "#e0def4"

# 9: Rose Pine Dawn
[[themes]]
name = "Rose Pine Dawn"
is_dark = false
ansi = ["#f2e9e1", "#b4637a", "#286983", "#ea9d34", "#56949f", "#907aa9", "#d7827e", "#575279", "#9893a5", "#b4637a", "#286983", "#ea9d34", "#56949f", "#907aa9", "#d7827e", "#575279"]
fg = "#575279"
bg = "#faf4ed"
cursor = "#575279"

# 10: Catppuccin Mocha
[[themes]]
name = "Catppuccin Mocha"
is_dark = true
ansi = ["#45475a", "#f38ba8", "#a6e3a1", "#f9e2af", "#89b4fa", "#f5c2e7", "#94e2d5", "#bac2de", "#585b70", "#f38ba8", "#a6e3a1", "#f9e2af", "#89b4fa", "#f5c2e7", "#94e2d5", "#a6adc8"]
fg = "#cdd6f4"
bg = "#1e1e2e"
cursor = "#f5e0dc"

# 11: Catppuccin Latte
[[themes]]
name = "Catppuccin Latte"
is_dark = false
ansi = ["#5c5f77", "#d20f39", "#40a02b", "#df8e1d", "#1e66f5", "#ea76cb", "#179299", "#acb0be", "#6c6f85", "#d20f39", "#40a02b", "#df8e1d", "#1e66f5", "#ea76cb", "#179299", "#bcc0cc"]
fg = "#4c4f69"
bg = "#eff1f5"
cursor = "#dc8a78"

# 12: Catppuccin Frappe
[[themes]]
name = "Catppuccin Frappe"
is_dark = true
ansi = ["#51576d", "#e78284", "#a6d189", "#e5c890", "#8caaee", "#f4b8e4", "#81c8be", "#b5bfe2", "#626880", "#e78284", "#a6d189", "#e5c890", "#8caaee", "#f4b8e4", "#81c8be", "#a5adce"]
fg = "#c6d0f5"
bg = "#303446"
cursor = "#f2d5cf"

# 13: Catppuccin Macchiato
[[themes]]
name = "Catppuccin Macchiato"
is_dark = true
ansi = ["#494d64", "#ed8796", "#a6da95", "#eed49f", "#8aadf4", "#f5bde6", "#8bd5ca", "#b8c0e0", "#5b6078", "#ed8796", "#a6da95", "#eed49f", "#8aadf4", "#f5bde6", "#8bd5ca", "#a5adcb"]
fg = "#cad3f5"
bg = "#24273a"
cursor = "#f4dbd6"

# 14: Tokyo Night
[[themes]]
name = "Tokyo Night"
is_dark = true
ansi = ["#15161e", "#f7768e", "#9ece6a", "#e0af68", "#7aa2f7", "#bb9af7", "#7dcfff", "#a9b1d6", "#414868", "#f7768e", "#9ece6a", "#e0af68", "#7aa2f7", "#bb9af7", "#7dcfff", "#c0caf5"]
fg = "#c0caf5"
bg = "#1a1b26"
cursor = "#c0caf5"

# 15: Tokyo Night Storm
[[themes]]
name = "Tokyo Night Storm"
is_dark = true
ansi = ["#1d202f", "#f7768e", "#9ece6a", "#e0af68", "#7aa2f7", "#bb9af7", "#7dcfff", "#a9b1d6", "#414868", "#f7768e", "#9ece6a", "#e0af68", "#7aa2f7", "#bb9af7", "#7dcfff", "#c0caf5"]
fg = "#c0caf5"
bg = "#24283b"
cursor = "#c0caf5"

# 16: Tokyo Night Day
[[themes]]
name = "Tokyo Night Day"
is_dark = false
ansi = ["#e9e9ed", "#f52a65", "#587539", "#8c6c3e", "#2e7de9", "#9854f1", "#007197", "#6172b0", "#a1a6c5", "#f52a65", "#587539", "#8c6c3e", "#2e7de9", "#9854f1", "#007197", "#3760bf"]
fg = "#354066"
bg = "#e6e7e8"
cursor = "#354066"

# 17: Gruvbox Dark
[[themes]]
name = "Gruvbox Dark"
is_dark = true
ansi = ["#282828", "#cc241d", "#98971a", "#d79921", "#458588", "#b16286", "#689d6a", "#a89984", "#928374", "#fb4934", "#b8bb26", "#fabd2f", "#83a598", "#d3869b", "#8ec07c", "#ebdbb2"]
fg = "#ebdbb2"
bg = "#282828"
cursor = "#ebdbb2"

# 18: Gruvbox Light
[[themes]]
name = "Gruvbox Light"
is_dark = false
ansi = ["#fbf1c7", "#cc241d", "#98971a", "#d79921", "#458588", "#b16286", "#689d6a", "#7c6f64", "#928374", "#9d0006", "#79740e", "#b57614", "#076678", "#8f3f71", "#427b58", "#3c3836"]
fg = "#3c3836"
bg = "#fbf1c7"
cursor = "#3c3836"

# 19: Nord
[[themes]]
name = "Nord"
is_dark = true
ansi = ["#3b4252", "#bf616a", "#a3be8c", "#ebcb8b", "#81a1c1", "#b48ead", "#88c0d0", "#e5e9f0", "#4c566a", "#bf616a", "#a3be8c", "#ebcb8b", "#81a1c1", "#b48ead", "#8fbcbb", "#eceff4"]
fg = "#d8dee9"
bg = "#2e3440"
cursor = "#d8dee9"

# 20: Dracula
[[themes]]
name = "Dracula"
is_dark = true
ansi = ["#21222c", "#ff5555", "#50fa7b", "#f1fa8c", "#bd93f9", "#ff79c6", "#8be9fd", "#f8f8f2", "#6272a4", "#ff6e6e", "#69ff94", "#ffffa5", "#d6acff", "#ff92df", "#a4ffff", "#ffffff"]
fg = "#f8f8f2"
bg = "#282a36"
cursor = "#f8f8f2"

# 21: Solarized Dark
[[themes]]
name = "Solarized Dark"
is_dark = true
ansi = ["#073642", "#dc322f", "#859900", "#b58900", "#268bd2", "#d33682", "#2aa198", "#eee8d5", "#002b36", "#cb4b16", "#586e75", "#657b83", "#839496", "#6c71c4", "#93a1a1", "#fdf6e3"]
fg = "#839496"
bg = "#002b36"
cursor = "#839496"

# 22: Solarized Light
[[themes]]
name = "Solarized Light"
is_dark = false
ansi = ["#073642", "#dc322f", "#859900", "#b58900", "#268bd2", "#d33682", "#2aa198", "#eee8d5", "#002b36", "#cb4b16", "#586e75", "#657b83", "#839496", "#6c71c4", "#93a1a1", "#fdf6e3"]
fg = "#657b83"
bg = "#fdf6e3"
cursor = "#657b83"

# 23: Monokai
[[themes]]
name = "Monokai"
is_dark = true
ansi = ["#272822", "#f92672", "#a6e22e", "#f4bf75", "#66d9ef", "#ae81ff", "#a1efe4", "#f8f8f2", "#75715e", "#f92672", "#a6e22e", "#f4bf75", "#66d9ef", "#ae81ff", "#a1efe4", "#f9f8f5"]
fg = "#f8f8f2"
bg = "#272822"
cursor = "#f8f8f2"

# 24: ANSI Light
[[themes]]
name = "ANSI Light"
is_dark = false
ansi = ["#000000", "#990000", "#00a600", "#999900", "#0000b2", "#b200b2", "#00a6b2", "#bfbfbf", "#666666", "#e50000", "#00d900", "#e5e500", "#0000ff", "#e500e5", "#00e5e5", "#e5e5e5"]
fg = "#262626"
bg = "#ffffff"
cursor = "#007aff"

# 25: ANSI Dark
[[themes]]
name = "ANSI Dark"
is_dark = true
ansi = ["#000000", "#cd0000", "#00cd00", "#cdcd00", "#0000ee", "#cd00cd", "#00cdcd", "#e5e5e5", "#7f7f7f", "#ff0000", "#00ff00", "#ffff00", "#5c5cff", "#ff00ff", "#00ffff", "#ffffff"]
fg = "#e5e5e5"
bg = "#000000"
cursor = "#007aff"

# 26: Tomorrow
[[themes]]
name = "Tomorrow"
is_dark = false
ansi = ["#000000", "#c82829", "#718c00", "#eab700", "#4271ae", "#8959a8", "#3e999f", "#d6d6d6", "#8e908c", "#c82829", "#718c00", "#eab700", "#4271ae", "#8959a8", "#3e999f", "#ffffff"]
fg = "#4d4d4c"
bg = "#ffffff"
cursor = "#4d4d4c"

# 27: Tomorrow Night
[[themes]]
name = "Tomorrow Night"
is_dark = true
ansi = ["#1d1f21", "#cc6666", "#b5bd68", "#f0c674", "#81a2be", "#b294bb", "#8abeb7", "#c5c8c6", "#969896", "#cc6666", "#b5bd68", "#f0c674", "#81a2be", "#b294bb", "#8abeb7", "#ffffff"]
fg = "#c5c8c6"
bg = "#1d1f21"
cursor = "#c5c8c6"

# 28: Tomorrow Night Eighties
[[themes]]
name = "Tomorrow Night Eighties"
is_dark = true
ansi = ["#2d2d2d", "#f2777a", "#99cc99", "#ffcc66", "#6699cc", "#cc99cc", "#66cccc", "#cccccc", "#999999", "#f2777a", "#99cc99", "#ffcc66", "#6699cc", "#cc99cc", "#66cccc", "#ffffff"]
fg = "#cccccc"
bg = "#2d2d2d"
cursor = "#cccccc"

# 29: Tomorrow Night Bright
[[themes]]
name = "Tomorrow Night Bright"
is_dark = true
ansi = ["#000000", "#d54e53", "#b9ca4a", "#e7c547", "#7aa6da", "#c397d8", "#70c0b1", "#eaeaea", "#969896", "#d54e53", "#b9ca4a", "#e7c547", "#7aa6da", "#c397d8", "#70c0b1", "#ffffff"]
fg = "#eaeaea"
bg = "#000000"
cursor = "#eaeaea"

# 30: Tomorrow Night Blue
[[themes]]
name = "Tomorrow Night Blue"
is_dark = true
ansi = ["#002451", "#ff9da4", "#d1f1a9", "#ffeead", "#bbdaff", "#ebbbff", "#99ffff", "#ffffff", "#7285b7", "#ff9da4", "#d1f1a9", "#ffeead", "#bbdaff", "#ebbbff", "#99ffff", "#ffffff"]
fg = "#ffffff"
bg = "#002451"
cursor = "#ffffff"

# 31: Everforest Dark
[[themes]]
name = "Everforest Dark"
is_dark = true
ansi = ["#343f44", "#e67e80", "#a7c080", "#dbbc7f", "#7fbbb3", "#d699b6", "#83c092", "#d3c6aa", "#868d80", "#e67e80", "#a7c080", "#dbbc7f", "#7fbbb3", "#d699b6", "#83c092", "#d3c6aa"]
fg = "#d3c6aa"
bg = "#2d353b"
cursor = "#e69875"

# 32: Kanagawa
[[themes]]
name = "Kanagawa"
is_dark = true
ansi = ["#16161d", "#c34043", "#76946a", "#c0a36e", "#7e9cd8", "#957fb8", "#6a9589", "#c8c093", "#727169", "#e82424", "#98bb6c", "#e6c384", "#7fb4ca", "#938aa9", "#7aa89f", "#dcd7ba"]
fg = "#dcd7ba"
bg = "#1f1f28"
cursor = "#c8c093"

# 33: GitHub Dark
[[themes]]
name = "GitHub Dark"
is_dark = true
ansi = ["#484f58", "#ff7b72", "#3fb950", "#d29922", "#58a6ff", "#bc8cff", "#39c5cf", "#b1bac4", "#6e7681", "#ffa198", "#56d364", "#e3b341", "#79c0ff", "#d2a8ff", "#56d4dd", "#ffffff"]
fg = "#e6edf3"
bg = "#0d1117"
cursor = "#2f81f7"

# 34: GitHub Light
[[themes]]
name = "GitHub Light"
is_dark = false
ansi = ["#24292f", "#cf222e", "#116329", "#4d2d00", "#0969da", "#8250df", "#1b7c83", "#6e7781", "#57606a", "#a40e26", "#1a7f37", "#633c01", "#218bff", "#a475f9", "#3192aa", "#8c959f"]
fg = "#1f2328"
bg = "#ffffff"
cursor = "#0969da"
)themes";
  // The view points at a string literal and stays good for the whole run of the program. The
  // caller neither frees it nor needs to copy it for its lifetime.
  return kText;
}

}  // namespace talvenrik
