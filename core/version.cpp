/*
 * Builds the version text at compile time and hands out a view of it; a malformed build identifier
 * stops compilation.
 */
#include "core/version.h"

#ifndef TALVENRIK_BUILD_ID
#define TALVENRIK_BUILD_ID "00000000"
#endif

namespace talvenrik {

namespace {

constexpr bool isBuildId(std::string_view id) {
  if (id.size() != 8) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

static_assert(isBuildId(TALVENRIK_BUILD_ID), "the build identifier is eight lowercase hex digits");

constexpr char kVersionTextStorage[] = "0.2.0 (" TALVENRIK_BUILD_ID ")";

}  // namespace

std::string_view versionText() noexcept {
  // The array has static storage, so the view stays valid; the -1 leaves out the terminating NUL.
  return {kVersionTextStorage, sizeof kVersionTextStorage - 1};
}

}  // namespace talvenrik
