/*
 * Holds the constant table of operations, filled from an include file at compile time, and finds a
 * row by its host method.
 */
#include "rpc/operation_catalogue.h"

#include <array>

namespace talvenrik {

namespace {

constexpr std::array<Operation, kOperationCount> kOperationCatalogue = {{
#include "rpc/operation_catalogue_rows.inc"
}};

}  // namespace

std::span<const Operation, kOperationCount> operationCatalogue() noexcept { return kOperationCatalogue; }

const Operation* findOperation(std::string_view method) noexcept {
  // Rows without a host method hold an empty one, so an empty name would match the first of them.
  if (method.empty()) return nullptr;
  for (const Operation& operation : kOperationCatalogue) {
    if (operation.hostMethod == method) return &operation;
  }
  return nullptr;
}

std::string_view operationTargetWord(OperationTarget target) noexcept {
  switch (target) {
    case OperationTarget::Pane:
      return "pane";
    case OperationTarget::Host:
      return "host";
    case OperationTarget::Connection:
      return "connection";
  }
  return "";
}

}  // namespace talvenrik
