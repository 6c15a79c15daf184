#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik::testing_support {

// What the owner would write to the program: the fixed buffer, then the long
// one, emptied as the session drains them.
inline std::string drainReplies(Terminal& t) {
  std::string out(reinterpret_cast<const char*>(t.replies.replyBuffer), static_cast<size_t>(t.replies.replyLength));
  t.replies.replyLength = 0;
  if (t.replies.longReply.length > 0) out.append(t.replies.longReply.data, static_cast<size_t>(t.replies.longReply.length));
  t.replies.longReply = ByteBuffer{};
  return out;
}

// Feeds output the way the pane reader does: chunk by chunk, draining the
// replies whenever the parser stops early.
inline std::string feed(Terminal& t, std::string_view bytes) {
  std::string replies;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int64_t offset = 0;
  const auto length = static_cast<int64_t>(bytes.size());
  while (offset < length) {
    const int64_t taken = Parser::feed(t, data + offset, length - offset);
    offset += taken;
    replies += drainReplies(t);
    if (taken == 0) break;
  }
  replies += drainReplies(t);
  return replies;
}

// Feeds without draining: what a single chunk leaves queued.
inline int64_t feedOnce(Terminal& t, std::string_view bytes) {
  return Parser::feed(t, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
}

inline std::string queued(const Terminal& t) {
  std::string out(reinterpret_cast<const char*>(t.replies.replyBuffer), static_cast<size_t>(t.replies.replyLength));
  if (t.replies.longReply.length > 0) out.append(t.replies.longReply.data, static_cast<size_t>(t.replies.longReply.length));
  return out;
}

// Feeds in the pieces given by the cut positions, as the read loop would
// (replies drained whenever the parser pauses), and returns the replies.
inline std::string feedInPieces(Terminal& t, std::string_view input, const std::vector<size_t>& cuts) {
  std::string replies;
  size_t from = 0;
  for (size_t cut : cuts) {
    replies += feed(t, input.substr(from, cut - from));
    from = cut;
  }
  replies += feed(t, input.substr(from));
  return replies;
}

// Cuts after every byte.
inline std::vector<size_t> everyByteCuts(size_t size) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

// Cuts at random distances of 1 to maxStep bytes.
inline std::vector<size_t> randomCuts(size_t size, std::mt19937& random, uint32_t maxStep) {
  std::vector<size_t> cuts;
  size_t at = 0;
  while (true) {
    at += 1 + random() % maxStep;
    if (at >= size) break;
    cuts.push_back(at);
  }
  return cuts;
}

}  // namespace talvenrik::testing_support
