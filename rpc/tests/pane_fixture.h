#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "rpc/json_rpc.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik::testing_support {

// A request for `method` carrying the params object written as JSON text.
inline JsonRpcRequest requestWith(std::string_view params) {
  JsonRpcRequest request;
  request.method = "pane.test";
  request.id = JsonValue{.kind = JsonKind::Number, .number = 7};
  request.hasId = true;
  std::optional<JsonValue> parsed = parseJson(params);
  EXPECT_TRUE(parsed.has_value()) << params;
  if (parsed) request.params = std::move(*parsed);
  return request;
}

// The "result" of a reply; null when the reply is an error.
inline const JsonValue* resultOf(const JsonValue& reply) { return reply.find("result"); }

// "code message" of an error reply, or "" for a result.
inline std::string errorOf(const JsonValue& reply) {
  const JsonValue* error = reply.find("error");
  if (error == nullptr) return "";
  return std::to_string(static_cast<int>(error->find("code")->number)) + " " + error->find("message")->string;
}

inline double numberOf(const JsonValue& object, std::string_view name) {
  const JsonValue* value = object.find(name);
  EXPECT_NE(value, nullptr) << name;
  return value != nullptr ? value->number : -1;
}

// A terminal of `rows` x `columns` whose scrollback holds `lines` in order,
// numbered from 0, and whose screen is blank.
inline std::unique_ptr<Terminal> terminalWithHistory(const std::vector<std::string>& lines, int32_t rows = 24,
                                                     int32_t columns = 80) {
  auto t = std::make_unique<Terminal>();
  (void)t->resize(rows, columns, false);
  t->scrollbackLimit = std::max<int32_t>(t->scrollbackLimit, static_cast<int32_t>(lines.size()) + 8);
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  for (int32_t r = 0; r < rows; ++r) bytes += "\r\n";
  bytes += "\x1b[H";
  feed(*t, bytes);
  return t;
}

// Every row filled with `columns` copies of U+20AC: 3 * columns bytes of text
// per row.
inline std::unique_ptr<Terminal> fullScreen(int32_t rows, int32_t columns) {
  auto t = std::make_unique<Terminal>();
  (void)t->resize(rows, columns, false);
  std::string row;
  for (int32_t c = 0; c < columns; ++c) row += "\xe2\x82\xac";
  for (int32_t r = 0; r < rows; ++r) feed(*t, "\x1b[" + std::to_string(r + 1) + "H" + row);
  return t;
}

}  // namespace talvenrik::testing_support
