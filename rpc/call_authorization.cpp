/*
 * Decides whether a caller may run an operation with the parameters given, and words the refusal
 * if not. authorizeCall takes the steps in order: the operation must exist, the caller's role,
 * place and scopes must fit, and the parameters must match the operation's schema. validateParams
 * walks value and schema together; checkArray and checkObject call it again for what they contain,
 * and the first violation found ends the walk. Violations and errors are returned by value, with
 * `engaged` telling a real one from an empty one. The schemas of the catalogue are parsed once and
 * shared by later calls.
 */
#include "rpc/call_authorization.h"

#include <array>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "config/config_text.h"

namespace talvenrik {

namespace {

// Indexed by role number and, below, by scope bit, so the order of both lists is part of their
// meaning: scope bit 0 is "observe" and bit 6 is "manage".
constexpr std::array<std::string_view, 4> kRoleWords = {"owner", "driver", "viewer", "agent"};
constexpr std::array<std::string_view, 7> kScopeWords = {"observe", "drive", "control", "region",
                                                         "new",     "file",  "manage"};

// The parameter schemas of the catalogue, read once; none for a text that
// does not read, which refuses every call rather than letting all through.
struct CatalogueSchemas {
  // Uses the same index as the catalogue rows, so a row number found by catalogueIndex also
  // selects its schema.
  std::array<std::optional<JsonValue>, kOperationCount> params;
};

const CatalogueSchemas& catalogueSchemas() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once. Afterwards it is only read.
  static const CatalogueSchemas schemas = [] {
    CatalogueSchemas parsed;
    const auto rows = operationCatalogue();
    for (std::size_t i = 0; i < rows.size(); ++i) parsed.params[i] = parseJsonText(rows[i].paramsSchema);
    return parsed;
  }();
  return schemas;
}

// The catalogue row index of `operation`, or -1 for a record kept elsewhere.
[[nodiscard]] std::ptrdiff_t catalogueIndex(const Operation& operation) {
  const auto rows = operationCatalogue();
  // std::less orders any two pointers, whereas the built-in < gives no dependable result for
  // pointers into different objects. The subtraction below is valid only once the operation is
  // known to lie in the array.
  const std::less<const Operation*> before;
  if (before(&operation, rows.data()) || !before(&operation, rows.data() + rows.size())) return -1;
  return &operation - rows.data();
}

// Joins texts by appending; GCC 12 at -O3 misreads chains of operator+ on
// strings as overlapping copies.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

// Goes through the JSON writer so that a bound reads in a message as it would in JSON.
std::string numberText(double number) {
  const JsonValue value{.kind = JsonKind::Number, .number = number};
  return value.toJson();
}

// Turns a path into words for a message: "/size/0" becomes 'size/0', without the leading slash,
// and the empty root path becomes "the parameters".
std::string label(const std::string& path) {
  if (path.empty()) return "the parameters";
  return joined({"'", std::string_view(path).substr(1), "'"});
}

std::string_view kindWord(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "a boolean";
    case JsonKind::Number:
      return "a number";
    case JsonKind::String:
      return "a string";
    case JsonKind::Array:
      return "an array";
    case JsonKind::Object:
      return "an object";
  }
  return "";
}

// A type word not listed here matches nothing, so a schema with an unknown type refuses the value
// instead of letting it pass.
[[nodiscard]] bool matchesType(const JsonValue& value, std::string_view type) {
  if (type == "object") return value.kind == JsonKind::Object;
  if (type == "array") return value.kind == JsonKind::Array;
  if (type == "string") return value.kind == JsonKind::String;
  if (type == "boolean") return value.kind == JsonKind::Bool;
  if (type == "null") return value.kind == JsonKind::Null;
  if (type == "number") return value.kind == JsonKind::Number && std::isfinite(value.number);
  if (type == "integer") {
    // 3.0 counts as an integer and 3.5 does not. The finite test is needed because infinity equals
    // its own truncation.
    return value.kind == JsonKind::Number && std::isfinite(value.number) && std::trunc(value.number) == value.number;
  }
  return false;
}

[[nodiscard]] bool sameValue(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonKind::Null:
      return true;
    case JsonKind::Bool:
      return a.boolean == b.boolean;
    case JsonKind::Number:
      return a.number == b.number;
    case JsonKind::String:
      return a.string == b.string;
    case JsonKind::Array:
    case JsonKind::Object:
      // Arrays and objects count as equal when they are written as the same JSON text.
      return a.toJson() == b.toJson();
  }
  return false;
}

std::string memberPath(const std::string& path, std::string_view key) {
  // The key is escaped because a slash inside it would look like another level: by the JSON
  // Pointer rules "a/b" becomes "a~1b".
  return joined({path, "/", escapeJsonPointer(key)});
}

SchemaViolation violation(std::string path, std::string message) {
  return SchemaViolation{.path = std::move(path), .message = std::move(message), .engaged = true};
}

// A schema keyword that holds a number, or none.
[[nodiscard]] const JsonValue* numberKeyword(const JsonValue& schema, std::string_view keyword) {
  const JsonValue* bound = schema.find(keyword);
  // A keyword holding something other than a number is treated like an absent one, so it sets no
  // bound.
  return bound != nullptr && bound->kind == JsonKind::Number ? bound : nullptr;
}

// Both bounds are inclusive: with a minimum of 1 the value 1 passes and 0 is refused.
SchemaViolation checkNumber(const JsonValue& value, const JsonValue& schema, const std::string& path) {
  if (const JsonValue* minimum = numberKeyword(schema, "minimum"); minimum && minimum->number > value.number) {
    return violation(path, joined({label(path), " must be at least ", numberText(minimum->number), "."}));
  }
  if (const JsonValue* maximum = numberKeyword(schema, "maximum"); maximum && maximum->number < value.number) {
    return violation(path, joined({label(path), " must be at most ", numberText(maximum->number), "."}));
  }
  return {};
}

SchemaViolation checkString(const JsonValue& value, const JsonValue& schema, const std::string& path) {
  // Length is counted in bytes, not characters, so a three-byte UTF-8 character uses up 3 of
  // maxLength. The messages say bytes for the same reason.
  const double length = static_cast<double>(value.string.size());
  if (const JsonValue* minimum = numberKeyword(schema, "minLength"); minimum && minimum->number > length) {
    // A minimum of at most 1 can only fail for a length of 0, so the plainer wording is accurate.
    if (minimum->number <= 1) return violation(path, joined({label(path), " must not be empty."}));
    return violation(path, joined({label(path), " must be at least ", numberText(minimum->number), " bytes long."}));
  }
  if (const JsonValue* maximum = numberKeyword(schema, "maxLength"); maximum && maximum->number < length) {
    return violation(path, joined({label(path), " must be at most ", numberText(maximum->number),
                                   " bytes long, and this one is ", std::to_string(value.string.size()), "."}));
  }
  return {};
}

// The count is checked before the elements, so an array that is too long is refused without
// walking through it.
SchemaViolation checkArray(const JsonValue& value, const JsonValue& schema, const std::string& path) {
  const double count = static_cast<double>(value.elements.size());
  if (const JsonValue* minimum = numberKeyword(schema, "minItems"); minimum && minimum->number > count) {
    return violation(path, joined({label(path), " must contain at least ", numberText(minimum->number), " items."}));
  }
  if (const JsonValue* maximum = numberKeyword(schema, "maxItems"); maximum && maximum->number < count) {
    return violation(path, joined({label(path), " must contain at most ", numberText(maximum->number), " items."}));
  }
  const JsonValue* items = schema.find("items");
  if (items == nullptr) return {};
  for (std::size_t i = 0; i < value.elements.size(); ++i) {
    // The index becomes a path step, counted from 0: the second element of "/list" is "/list/1".
    SchemaViolation found = validateParams(value.elements[i], *items, joined({path, "/", std::to_string(i)}));
    if (found.engaged) return found;
  }
  return {};
}

// The index of the earliest member whose key occurs again later, or -1.
[[nodiscard]] std::ptrdiff_t firstRepeatedKey(const std::vector<JsonMember>& members) {
  // Up to this size every pair is compared, at most 32 * 31 / 2 = 496 comparisons, with no map to
  // allocate.
  constexpr std::size_t kPairwiseLimit = 32;
  if (members.size() <= kPairwiseLimit) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        if (members[i].key == members[j].key) return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }
  // Open schemas admit any number of distinct keys; stay linear for them.
  std::unordered_map<std::string_view, std::size_t> firstIndex;
  std::ptrdiff_t earliest = -1;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // try_emplace leaves an existing entry alone, so the map holds each key's first index. The
    // keys are views into `members`, which must not change meanwhile.
    const auto [entry, fresh] = firstIndex.try_emplace(members[i].key, i);
    // The first repeat met need not belong to the earliest key. With a, b, b, a the repeat of b
    // gives 1, then that of a lowers it to 0, the same answer as the pairwise search.
    if (!fresh && (earliest < 0 || static_cast<std::ptrdiff_t>(entry->second) < earliest)) {
      earliest = static_cast<std::ptrdiff_t>(entry->second);
    }
  }
  return earliest;
}

// Checks required names first, then each member given, then repeated keys. With several faults in
// one object, this order decides which one is reported.
SchemaViolation checkObject(const JsonValue& value, const JsonValue& schema, const std::string& path) {
  if (const JsonValue* required = schema.find("required"); required && required->kind == JsonKind::Array) {
    for (const JsonValue& name : required->elements) {
      if (name.kind != JsonKind::String || value.find(name.string) != nullptr) continue;
      // The path names the missing member itself, not the object that lacks it.
      return violation(memberPath(path, name.string), joined({"'", name.string, "' is required."}));
    }
  }
  const JsonValue* properties = schema.find("properties");
  const JsonValue* additional = schema.find("additionalProperties");
  // Only a literal false closes the object. Without the keyword, or with another value there,
  // members outside `properties` are let through unchecked.
  const bool closed = additional != nullptr && additional->kind == JsonKind::Bool && !additional->boolean;
  // Goes over the members as given instead of looking names up, so both copies of a repeated key
  // are checked against the schema.
  for (const JsonMember& member : value.members) {
    const JsonValue* property = properties != nullptr ? properties->find(member.key) : nullptr;
    if (property != nullptr) {
      SchemaViolation found = validateParams(member.value, *property, memberPath(path, member.key));
      if (found.engaged) return found;
    } else if (closed) {
      return violation(memberPath(path, member.key),
                       joined({"'", member.key, "' is not a parameter this method takes."}));
    }
  }
  if (const std::ptrdiff_t repeated = firstRepeatedKey(value.members); repeated >= 0) {
    const std::string& key = value.members[static_cast<std::size_t>(repeated)].key;
    return violation(memberPath(path, key), joined({"'", key, "' is given more than once."}));
  }
  return {};
}

}  // namespace

// Order matters: a remote or unknown peer, or a token, settles the place first, even when the
// local app flag is set. The most trusted place needs all three remaining facts; failing one of
// them gives kCallerLocalOther.
uint8_t callerPlace(const CallerPlaceFacts& facts) noexcept {
  if (facts.remoteOrUnknownPeer || facts.hasToken) return kCallerRemote;
  if (!facts.hasGreetingText && facts.localAppFlag && facts.trustedExecutable) return kCallerOnHostAsUser;
  return kCallerLocalOther;
}

std::string scopeNames(ScopeMask scopes) {
  std::string names;
  for (std::size_t bit = 0; bit < kScopeWords.size(); ++bit) {
    // Bits beyond the seven words are left out. A mask of 5 gives "observe,control", and a mask
    // with no known bit gives "none".
    if ((scopes & (1U << bit)) == 0) continue;
    if (!names.empty()) names += ',';
    names += kScopeWords[bit];
  }
  return names.empty() ? std::string("none") : names;
}

// Tests role, place and scopes in that order, and the first that fails gives the message.
RpcError checkCallerStanding(const Operation& operation, const RpcCaller& caller) {
  const auto refuse = [&](std::string_view reason, std::string_view detail) {
    std::string message(operation.hostMethod);
    message += reason;
    message += detail;
    return RpcError{.code = kRpcForbidden, .message = std::move(message), .engaged = true};
  };
  // The bound on the role comes before the shift, because shifting by the width of the type or
  // more is undefined. Role 2 tests the bit of value 4.
  const bool roleAllowed = caller.role < 8 && (operation.rolesAllowed() & (1U << caller.role)) != 0;
  if (!roleAllowed) {
    // Roles 4 to 7 can pass or fail the mask but have no word, so their message ends without a
    // name.
    const std::string_view word = caller.role < kRoleWords.size() ? kRoleWords[caller.role] : "";
    return refuse(" is not open to a caller attached as ", word);
  }
  if (operation.localOnly() && caller.remote != kCallerOnHostAsUser) {
    return refuse(" is served only to a client running on the host as its user", "");
  }
  const ScopeMask needed = operation.scopesRequired();
  // Every needed scope must be held: needing 3 and holding 1 leaves bit 2, which refuses the call.
  // The message lists all needed scopes, not just the missing ones.
  if ((needed & ~caller.scopes) != 0) {
    return refuse(" needs the ", joined({scopeNames(needed), " scope, which the caller's credential does not carry"}));
  }
  return {};
}

RpcError authorizeCall(const Operation* operation, const JsonValue& params, const RpcCaller& caller) {
  // A row with an empty host method is answered like an unknown operation.
  if (operation == nullptr || operation->hostMethod.empty()) {
    return RpcError{.code = kRpcMethodNotFound, .message = "the host serves no such method", .engaged = true};
  }
  // Standing comes before the parameters, so a caller who is not allowed gets the forbidden error
  // whatever was sent along.
  RpcError standing = checkCallerStanding(*operation, caller);
  if (standing.engaged) return standing;

  // Holds the schema of an operation kept outside the catalogue, which is parsed anew on each
  // call. It is declared out here because `schema` may point to it until the end of the function.
  std::optional<JsonValue> ownSchema;
  const std::optional<JsonValue>* schema = &ownSchema;
  if (const std::ptrdiff_t row = catalogueIndex(*operation); row >= 0) {
    schema = &catalogueSchemas().params[static_cast<std::size_t>(row)];
  } else {
    ownSchema = parseJsonText(operation->paramsSchema);
  }
  if (!schema->has_value()) {
    return RpcError{.code = kRpcInternalError,
                    .message = joined({operation->hostMethod, ": the host cannot read this method's parameter schema"}),
                    .engaged = true};
  }
  const SchemaViolation found = validateParams(params, **schema, "");
  if (!found.engaged) return {};
  std::string message(operation->hostMethod);
  message += ": ";
  // The message carries the path as well as the text, for example "/size 'size' must be at least
  // 1." after the method name and a colon.
  message += found.path.empty() ? std::string("the parameters") : found.path;
  message += ' ';
  message += found.message;
  return RpcError{.code = kRpcBadRequest, .message = std::move(message), .engaged = true};
}

SchemaViolation validateParams(const JsonValue& value, const JsonValue& schema, const std::string& path) {
  // A schema that is not a JSON object sets no rules, so the value is accepted. For nested values
  // the recursion is bounded by how deep the value itself goes.
  if (schema.kind != JsonKind::Object) return {};
  if (const JsonValue* type = schema.find("type"); type != nullptr) {
    // A type that is not a single string gives an empty word, which matches no value, so the call
    // is refused.
    const std::string_view word = type->kind == JsonKind::String ? std::string_view(type->string) : "";
    if (!matchesType(value, word)) {
      const bool vowel = word == "integer" || word == "array" || word == "object";
      std::string message = joined({label(path), " must be ", vowel ? "an " : "a "});
      message += word;
      message += ", not ";
      message += kindWord(value);
      message += '.';
      return violation(path, std::move(message));
    }
  }
  if (const JsonValue* allowed = schema.find("enum"); allowed != nullptr && allowed->kind == JsonKind::Array) {
    bool found = false;
    // An empty enum list leaves `found` false and thus refuses every value.
    for (const JsonValue& entry : allowed->elements) found = found || sameValue(value, entry);
    if (!found) {
      std::string message = joined({label(path), " must be one of "});
      for (std::size_t i = 0; i < allowed->elements.size(); ++i) {
        if (i > 0) message += ", ";
        message += allowed->elements[i].toJson();
      }
      message += '.';
      return violation(path, std::move(message));
    }
  }
  // The value's own kind picks the remaining checks, so "minimum" has no effect on a string even
  // when the schema names no type. Null and booleans have nothing more to check.
  switch (value.kind) {
    case JsonKind::Number:
      return checkNumber(value, schema, path);
    case JsonKind::String:
      return checkString(value, schema, path);
    case JsonKind::Array:
      return checkArray(value, schema, path);
    case JsonKind::Object:
      return checkObject(value, schema, path);
    default:
      return {};
  }
}

std::optional<JsonValue> parseJsonText(std::string_view text) { return parseJson(text); }

}  // namespace talvenrik
