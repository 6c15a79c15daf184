/*
 * Checks a tree change question and writes it out as the payload of a notice. Numbers and texts
 * are checked first, then the params are parsed and held against the schema of the method's
 * catalogue entry. Bytes are written only after these checks pass, and a failed one yields no
 * payload at all.
 */
#include "rpc/tree_change_question.h"

#include "config/config_text.h"
#include "core/byte_codec.h"
#include "rpc/call_authorization.h"
#include "rpc/operation_catalogue.h"
#include "rpc/tree_operation_params.h"

namespace talvenrik {

namespace {

constexpr std::size_t kMethodLimit = 32;
constexpr std::size_t kNameLimit = 4096;
constexpr std::size_t kParamsLimit = 32768;
constexpr std::size_t kRequesterNameLimit = 256;
constexpr std::size_t kRequesterPathLimit = 1024;
// The text limits above add up to 38176 bytes, so raising one of them has to keep the whole
// payload within this bound.
constexpr std::size_t kPayloadLimit = 65535;

}  // namespace

std::optional<std::vector<uint8_t>> encodeTreeChangeQuestion(const TreeChangeQuestion& q) {
  // Zero is the default of these fields, so a question with one of them left unset is refused.
  if (q.request == 0 || q.recipient == 0 || q.workspace == 0 || q.revision == 0) return std::nullopt;
  if (!isTreeOperation(q.method) || !isNulFreeUtf8(kMethodLimit, q.method)) return std::nullopt;
  if (!isNulFreeUtf8(kNameLimit, q.workspaceName) || !isNulFreeUtf8(kRequesterNameLimit, q.requesterName) ||
      !isNulFreeUtf8(kRequesterPathLimit, q.requesterPath) || (q.requesterProcess == 0 && !q.requesterPath.empty())) {
    return std::nullopt;
  }
  // The size is checked before parsing, so oversized text never reaches the JSON parser.
  if (!isNulFreeUtf8(kParamsLimit, q.params)) return std::nullopt;
  const std::optional<JsonValue> params = parseJsonText(q.params);
  const Operation* operation = findOperation(q.method);
  if (!params || params->kind != JsonKind::Object || operation == nullptr) return std::nullopt;
  const std::optional<JsonValue> schema = parseJsonText(operation->paramsSchema);
  if (!schema || validateParams(*params, *schema, "").engaged) return std::nullopt;

  std::vector<uint8_t> out;
  ByteWriter writer{out};
  writer.putVarint(kTreeChangeNoticeType);
  writer.putU32(q.request);
  writer.putU32(q.recipient);
  writer.putU32(q.workspace);
  writer.putU64(q.revision);
  writer.putString(q.workspaceName);
  writer.putString(q.method);
  // The original text is written, not the parsed value, so spacing and member order survive.
  writer.putString(q.params);
  writer.putString(q.requesterName);
  writer.putString(q.requesterPath);
  writer.putU32(q.requesterProcess);
  if (out.size() > kPayloadLimit) return std::nullopt;
  return out;
}

}  // namespace talvenrik
