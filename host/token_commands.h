#pragma once

// The token command line: issue, list and revoke the access tokens with
// which scripts and agents reach the daemon, and the standing attach consent
// that issuing with --allow-always records.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

namespace talvenrik {

// The scope bits of a comma-separated list of names; none for an unknown
// name. Empty names are passed over.
[[nodiscard]] std::optional<std::uint8_t> parseScopeList(std::string_view names);
// A lifetime in seconds: digits with an optional s, m, h or d, at most 100
// years of 365 days; none otherwise.
[[nodiscard]] std::optional<std::uint64_t> parseLifetime(std::string_view text);

// "token issue" with the arguments after "issue"; the exit status.
[[nodiscard]] int runTokenIssue(const char* self, std::span<const char* const> arguments, std::FILE* out,
                                std::FILE* err);
// "token list": 0.
[[nodiscard]] int runTokenList(std::FILE* out);
// "token revoke PREFIX"; the exit status.
[[nodiscard]] int runTokenRevoke(std::string_view prefix, std::FILE* err);

// The token usage text, for argv[0].
void printTokenUsage(std::FILE* stream, const char* self);

}  // namespace talvenrik
