#include "config/setting_diagnostics.h"

#include <cstdio>
#include <optional>
#include <span>

#include "core/host_helpers.h"

namespace talvenrik {

namespace {

struct WordList {
  std::string_view table;
  std::string_view key;
  std::span<const std::string_view> words;
};

constexpr std::string_view kImageModes[] = {"fill", "fit", "stretch", "tile", "center"};
constexpr std::string_view kTitlebarStyles[] = {"themed", "native"};
constexpr std::string_view kCursorShapes[] = {"block", "underline", "bar"};
constexpr std::string_view kCursorMotions[] = {"off", "short", "long", "always"};
constexpr std::string_view kShortcutModes[] = {"off", "always", "command"};

// The words a message names for a refused value of a setting that has no
// kind words.
constexpr WordList settingWordLists[] = {
    {"appearance", "background_image_mode", kImageModes},
    {"appearance", "titlebar_style", kTitlebarStyles},
    {"cursor", "shape", kCursorShapes},
    {"cursor", "motion", kCursorMotions},
    {"tabs", "show_shortcuts", kShortcutModes},
};

constexpr std::string_view kIgnored = " \xE2\x80\x94 ignored";  // U+2014 EM DASH

// Keys whose values must never reach a message or a log.
constexpr std::string_view kSecretKeys[] = {"token"};

bool isKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The secret key that the line sets, when it begins with one (quoted or not).
std::optional<std::string_view> secretKeyOf(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  for (std::string_view secret : kSecretKeys) {
    if (text.substr(0, secret.size()) == secret &&
        (text.size() == secret.size() || !isKeyByte(text[secret.size()]))) {
      return secret;
    }
  }
  return std::nullopt;
}

}  // namespace

void recordSettingDiagnostic(Settings& settings, int32_t line, std::string_view table,
                             std::string_view key, SettingOutcome outcome) {
  SettingDiagnostic diagnostic;
  diagnostic.line = line;
  diagnostic.table = table;
  diagnostic.key = key;
  diagnostic.kind = outcome == SettingOutcome::rejected ? DiagnosticKind::rejectedValue
                                                        : DiagnosticKind::unknownSetting;
  if (const std::optional<std::string_view> words = settingKindWords(table, key)) {
    diagnostic.expectation = *words;
  }
  settings.diagnostics.push_back(std::move(diagnostic));
}

void recordUnreadLine(Settings& settings, int32_t line, std::string_view table,
                      std::string_view text) {
  SettingDiagnostic diagnostic;
  diagnostic.line = line;
  diagnostic.table = table;
  diagnostic.kind = DiagnosticKind::unreadLine;
  if (const std::optional<std::string_view> secret = secretKeyOf(text)) {
    // The value is whatever follows the key, and this line is exactly the one
    // whose value could not be read: show where, never what.
    diagnostic.key = std::string(*secret) + " = (value hidden)";
  } else {
    diagnostic.key = text.substr(0, kUnreadLineKeep);
  }
  settings.diagnostics.push_back(std::move(diagnostic));
}

std::string formatSettingDiagnostic(std::string_view label, const SettingDiagnostic& diagnostic) {
  // The table, the key and an unread line are the file's own text: shown
  // escaped, they can neither end the line nor act on the terminal that
  // shows the log.
  std::string name;
  if (!diagnostic.table.empty()) {
    name.append(escapeLogText(diagnostic.table));
    name.push_back('.');
  }
  name.append(escapeLogText(diagnostic.key));

  std::string message;
  switch (diagnostic.kind) {
    case DiagnosticKind::unreadLine:
      message.append("not a setting this reader understands: ").append(escapeLogText(diagnostic.key));
      break;
    case DiagnosticKind::unknownSetting:
      message.append("no setting named ").append(name);
      break;
    case DiagnosticKind::rejectedValue: {
      message = name;
      if (diagnostic.table == "window" && diagnostic.key == "drag_modifier") {
        message.append(
            " takes modifiers joined by \"+\", such as \"control+command\", \"shift\" or "
            "\"none\"");
        break;
      }
      if (!diagnostic.expectation.empty()) {
        message.append(" takes ").append(diagnostic.expectation);
        break;
      }
      const WordList* list = nullptr;
      for (const WordList& candidate : settingWordLists) {
        if (candidate.table == diagnostic.table && candidate.key == diagnostic.key) {
          list = &candidate;
        }
      }
      if (list == nullptr) {
        message.append(" does not take this value");
        break;
      }
      message.append(" takes ");
      for (std::size_t i = 0; i < list->words.size(); ++i) {
        if (i > 0) message.append(i + 1 == list->words.size() ? " or " : ", ");
        message.append("\"").append(list->words[i]).append("\"");
      }
      break;
    }
  }
  message.append(kIgnored);

  std::string line = "talvenrik: ";
  line.append(label).append(":").append(std::to_string(diagnostic.line)).append(": ");
  line.append(message);
  return line;
}

void reportSettingDiagnostics(std::string_view label, const Settings& settings) {
  for (const SettingDiagnostic& diagnostic : settings.diagnostics) {
    std::string line = formatSettingDiagnostic(label, diagnostic);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace talvenrik
