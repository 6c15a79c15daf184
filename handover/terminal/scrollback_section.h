#pragma once

// Section 1 of a pane's terminal state record: the scrollback, line by line
// and cell by cell, with the numbers that keep absolute line numbers going
// across a handover. The reader checks the whole section and plans the
// memory the rebuilt scrollback takes without allocating; the apply then
// builds it at its final size.

#include <cstdint>
#include <span>

#include "handover/records/state_writer.h"

namespace talvenrik {

class Terminal;

struct ScrollbackLimits {
  uint64_t bytes = 0;         // the section record
  uint32_t maxLines = 0;      // line limit and ring capacity
  uint32_t maxLineCount = 0;  // row records
  uint64_t maxCells = 0;      // cells of all rows
};

struct ScrollbackHeader {
  uint32_t epoch = 0;
  uint64_t carriedLine = 0;  // the next absolute line kept while there is no scrollback
  uint32_t lineLimit = 0;
  uint8_t hasScrollback = 0;
  uint32_t capacity = 0;
  uint32_t lineCount = 0;
  uint64_t cellCount = 0;
  uint64_t firstLine = 0;
  uint8_t oldestContinues = 0;
  uint64_t nextLine = 0;
  uint64_t lineHighWater = 0;
  uint64_t linesAppended = 0;
};

// What the rebuilt scrollback will take: 8192-cell chunks that no row spans.
struct ScrollbackSectionPlan {
  uint64_t rows = 0;
  uint64_t cells = 0;
  uint64_t chunks = 0;
  uint64_t logicalLines = 0;
  uint64_t totalBytes = 0;
};

struct ScrollbackSectionRead {
  ScrollbackHeader header;
  std::span<const uint8_t> rows;  // the row records, to the section's end
  ScrollbackSectionPlan plan;
  uint8_t status = 0;
  bool ok = false;
};

// kStateRecordDone, or 1 (malformed) or 2 (over a limit).
[[nodiscard]] uint16_t checkScrollbackHeader(const ScrollbackHeader& header, const ScrollbackLimits& limits);

// Checks the whole section: frame, header, every row and cell record.
[[nodiscard]] ScrollbackSectionRead readScrollbackSection(std::span<const uint8_t> section,
                                                          const ScrollbackLimits& limits);

// The scrollback section checked and measured, to be written later straight
// into the record that holds it; nothing is decoded or allocated yet.
struct ScrollbackSectionDraft {
  Terminal* terminal = nullptr;
  ScrollbackHeader header;
  uint64_t size = 0;  // the framed section record
  uint8_t status = 0;
  bool ok = false;
};

// The draft of the terminal's scrollback section, or the status that
// refused it (5 while the terminal is not at rest).
[[nodiscard]] ScrollbackSectionDraft draftScrollbackSection(Terminal& terminal, const ScrollbackLimits& limits);

// Writes a drafted section in place (StateWriter::writeBlobInPlace), its
// length first. Lines held compacted are decoded as they are written; one
// that cannot be decoded again fails the writer with status 4. Nothing in
// the scrollback may change between the draft and the write.
void writeScrollbackSection(StateWriter& writer, const ScrollbackSectionDraft& draft);

// The section record of the terminal's scrollback in a buffer of its own,
// or the status that refused it.
[[nodiscard]] StateRecordBytes encodeScrollbackSection(Terminal& terminal, const ScrollbackLimits& limits);

// The bytes that section record takes, measured by the writer's sizing pass
// over the line ring alone: nothing is decoded or allocated.
[[nodiscard]] uint64_t scrollbackSectionSize(const Terminal& terminal);

// Rebuilds the terminal's scrollback and history numbering from the section:
// kStateRecordDone, or the status; on failure the terminal is for the caller
// to destroy.
[[nodiscard]] uint16_t applyScrollbackSection(Terminal& terminal, std::span<const uint8_t> section,
                                              const ScrollbackLimits& limits);
// The same from a section readScrollbackSection already checked (its rows
// still in memory): the cells are decoded straight into the blocks of the
// new scrollback.
[[nodiscard]] uint16_t applyScrollbackSection(Terminal& terminal, const ScrollbackSectionRead& read);

}  // namespace talvenrik
