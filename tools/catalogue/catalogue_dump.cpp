// Prints the operation catalogue as one JSON array, a row per object, with
// the schemas and the example as JSON values rather than texts.

#include <cstdio>
#include <optional>
#include <string>

#include "core/json_value.h"
#include "core/json_writer.h"
#include "rpc/call_authorization.h"
#include "rpc/operation_catalogue.h"

namespace {

using talvenrik::JsonKind;
using talvenrik::JsonValue;

// JSON numbers are held as double, so values up to 2^53 stay exact.
void addNumber(JsonValue& row, std::string_view name, uint64_t number) {
  JsonValue& value = row.members.emplace_back().value;
  row.members.back().key = name;
  value.kind = JsonKind::Number;
  value.number = static_cast<double>(number);
}

// Parses the text so that it is nested as a value and not quoted as a string. When parsing fails
// the row is left untouched and the caller decides what to do.
[[nodiscard]] bool addDocument(JsonValue& row, std::string_view name, std::string_view text) {
  std::optional<JsonValue> value = talvenrik::parseJsonText(text);
  if (!value) return false;
  row.members.push_back({std::string(name), std::move(*value)});
  return true;
}

}  // namespace

int main() {
  JsonValue rows{.kind = JsonKind::Array};
  for (const talvenrik::Operation& operation : talvenrik::operationCatalogue()) {
    // The reference holds until the next element is added, which happens only in the next pass,
    // when this row is complete.
    JsonValue& row = rows.elements.emplace_back();
    row.kind = JsonKind::Object;
    row.addString("name", operation.name);
    row.addString("description", operation.description);
    // Stops at the first text that fails to parse. Nothing has gone to stdout by then, so a failed
    // run leaves no partial JSON there.
    if (!addDocument(row, "paramsSchema", operation.paramsSchema) ||
        !addDocument(row, "resultSchema", operation.resultSchema) || !addDocument(row, "example", operation.example)) {
      // The name is printed with an explicit length because a string view need not end in a null
      // byte.
      std::fprintf(stderr, "catalogue-dump: a text of %.*s does not read as JSON\n",
                   static_cast<int>(operation.name.size()), operation.name.data());
      return 1;
    }
    addNumber(row, "surfaceKind", operation.surfaceKind);
    row.addString("appMethod", operation.appMethod);
    addNumber(row, "appGroup", operation.appGroup);
    row.addString("commandLineVerb", operation.commandLineVerb);
    row.addString("mcpTool", operation.mcpTool);
    row.addString("hostMethod", operation.hostMethod);
    addNumber(row, "flags", operation.flags);
  }
  std::string text;
  talvenrik::writeJson(rows, text);
  text += '\n';
  // A short write makes the exit status 1.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
