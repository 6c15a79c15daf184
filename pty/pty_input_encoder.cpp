/*
 * Turns client input events into bytes for a pane's terminal and hands them to the sink. Keys,
 * mouse, text and focus are encoded at once by encodeEvent under the terminal's current modes. A
 * paste comes in chunks and keeps a PasteState, found by input key and client, that is stored only
 * after the sink takes the chunk's bytes. That state also records what the last write held, which
 * repairAfterWithdrawal needs to complete a delimiter cut short. The methods share output_ as a
 * scratch buffer and clear it before use, so calls must not overlap.
 */
#include "pty/pty_input_encoder.h"
#include "core/control_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <variant>

namespace talvenrik {
namespace {

void appendChars(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

bool listed(std::span<const ClientIdentity> clients, ClientIdentity client) {
  return std::find(clients.begin(), clients.end(), client) != clients.end();
}

// Where a chunk's text stops being sent: a lone CR or LF at its end may pair
// with the next chunk's first byte, and a delimiter may be cut in two.
size_t holdBackPoint(std::span<const uint8_t> text, bool keepNewlines) {
  const size_t length = text.size();
  size_t hold = length;
  size_t run = length;
  while (run > 0 && (text[run - 1] == kCr || text[run - 1] == kLf)) --run;
  size_t i = run;
  // Walks the trailing run in pairs from its start. In "a", CR, LF, CR the run begins at 1, the
  // pair moves i to 3, and the single CR left over is held back. After "a", CR, LF nothing is
  // held.
  while (length - i >= 2) {
    const bool pair = (text[i] == kCr && text[i + 1] == kLf) || (text[i] == kLf && text[i + 1] == kCr);
    i += pair ? 2 : 1;
  }
  if (length - i == 1 && !keepNewlines) hold = length - 1;

  // Going forward from the earliest possible start finds the longest cut delimiter first. The
  // start also limits how many bytes pendingTail has to store.
  for (size_t h = length > kMaxPasteTail ? length - kMaxPasteTail : 0; h < length; ++h) {
    if (pasteDelimiterPrefix(static_cast<uint32_t>(length - h), text.data() + h)) {
      hold = std::min(hold, h);
      break;
    }
  }
  return hold;
}

}  // namespace

PtyInputEncoder::~PtyInputEncoder() = default;

PtyInputModes PtyInputEncoder::modes() const {
  return terminal_ != nullptr ? terminal_->ptyInputModes() : PtyInputModes{};
}

void PtyInputEncoder::encodeEvent(const PtyInputModes& modes, const InputEvent& event,
                                  std::vector<uint8_t>& out) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Client frames always decode to one of the alternatives; an empty
          // event is a fault of the host itself.
          std::fputs("talvenrik: an input event without a value was encoded\n", stderr);
          std::abort();
        } else if constexpr (std::is_same_v<T, InputText>) {
          out.insert(out.end(), value.bytes.begin(), value.bytes.end());
        } else if constexpr (std::is_same_v<T, std::vector<KeyRecord>>) {
          for (const KeyRecord& record : value) encodeKeyRecord(modes, record, out);
        } else if constexpr (std::is_same_v<T, std::vector<MouseRecord>>) {
          for (const MouseRecord& record : value) encodeMouseRecord(modes, record, out);
        } else if constexpr (std::is_same_v<T, InputFocus>) {
          encodeFocus(modes, value.gained, out);
        } else {
          // A paste adds no bytes here, because submitPaste needs its stored state. A new
          // alternative in the variant fails to compile until it gets a branch.
          static_assert(std::is_same_v<T, InputPaste>);
        }
      },
      event.value);
}

uint32_t PtyInputEncoder::signalEffect(const InputEvent& event) {
  output_.clear();
  encodeEvent(modes(), event, output_);
  // Nothing is written by this query. A paste event encodes to no bytes and so reports no signal.
  if (output_.empty()) return kNoSignal;
  return sink_->signalEffect(output_);
}

SinkStatus PtyInputEncoder::submitEventUnkeyed(ClientIdentity client, const InputEvent& event) {
  return submitEvent(InputKey{}, client, event);
}

SinkStatus PtyInputEncoder::sendForClientsUnkeyed(ClientIdentity client, const InputEvent& event,
                                                std::span<const ClientIdentity> clients) {
  return sendForClients(InputKey{}, client, event, clients);
}

void PtyInputEncoder::prunePastes() {
  std::erase_if(pastes_, [&](const PasteState& state) {
    // A finished paste stays while bytes under its key are queued, because a withdrawal could
    // still cut its closing delimiter.
    return state.finished && sink_->queuedBytes(state.inputKey) == 0;
  });
}

SinkStatus PtyInputEncoder::submitEvent(InputKey key, ClientIdentity client,
                                      const InputEvent& event) {
  prunePastes();
  if (const auto* paste = std::get_if<InputPaste>(&event.value)) {
    return submitPaste(key, client, *paste);
  }
  output_.clear();
  encodeEvent(modes(), event, output_);
  if (output_.empty()) return SinkStatus::Written;
  return sink_->writeKeyed(key, client, output_);
}

SinkStatus PtyInputEncoder::submitPaste(InputKey key, ClientIdentity client,
                                      const InputPaste& paste) {
  const auto found = std::find_if(pastes_.begin(), pastes_.end(), [&](const PasteState& state) {
    return state.inputKey == key && state.clientIdentity == client;
  });
  const bool isNew = found == pastes_.end();

  // Worked on a copy: a write the sink does not take leaves the paste as it
  // was, so the chunk can be offered again.
  PasteState state;
  output_.clear();
  if (isNew) {
    if (paste.phase == InputPaste::kAbandoned) return SinkStatus::Written;
    if (pastes_.size() >= kMaxPasteStates) return SinkStatus::NotNow;
    // The modes are read at the first chunk and stored, so a program that changes them midway
    // cannot leave the paste half bracketed.
    const PtyInputModes now = modes();
    state.clientIdentity = client;
    state.inputKey = key;
    state.bracketedMode = now.bracketedPaste ? 1 : 0;
    state.pasteModes = pasteModesOf(now.quotePaste, now.keepPasteNewlines);
    if (state.bracketedMode) {
      appendChars(output_, kPasteOpen);
      state.bracketOpen = 1;
      state.lastWriteOpened = 1;
    }
  } else {
    state = *found;
    state.lastWriteOpened = 0;
    state.lastWriteClosed = 0;
  }

  const auto bracketed = static_cast<uint8_t>(state.bracketedMode);
  if (paste.phase != InputPaste::kAbandoned) {
    // The bytes held back earlier go in front of the new chunk, so a newline pair or delimiter
    // split between the two is seen whole.
    working_.assign(state.pendingTail.begin(), state.pendingTail.begin() + state.pendingLength);
    working_.insert(working_.end(), paste.bytes.begin(), paste.bytes.end());
    state.pendingLength = 0;

    const std::span<const uint8_t> text(working_);
    const size_t hold = holdBackPoint(text, (state.pasteModes >> 8) != 0);
    const std::span<const uint8_t> tail = text.subspan(hold);
    std::copy(tail.begin(), tail.end(), state.pendingTail.begin());
    state.pendingLength = static_cast<uint8_t>(tail.size());

    normalizePasteNewlines(text.first(hold), bracketed, state.pasteModes, output_);
    if (paste.phase == InputPaste::kLast) {
      // No chunk follows, so the held tail goes out now, ahead of the closing delimiter.
      normalizePasteNewlines(tail, bracketed, state.pasteModes, output_);
      state.pendingLength = 0;
      if (state.bracketOpen) {
        appendChars(output_, kPasteClose);
        state.lastWriteClosed = 1;
      }
    }
  } else if (state.bracketOpen) {
    // An abandoned paste is closed; what it held back is never sent.
    appendChars(output_, kPasteClose);
    state.lastWriteClosed = 1;
  }

  if (!output_.empty()) {
    const SinkStatus status = sink_->writeText(key, client, state, output_);
    if (status != SinkStatus::Written) return status;
  }
  state.lastWriteLength = output_.size();
  if (paste.phase == InputPaste::kLast || paste.phase == InputPaste::kAbandoned) {
    state.finished = 1;
  }
  if (isNew) {
    pastes_.push_back(state);
  } else {
    *found = state;
  }
  return SinkStatus::Written;
}

SinkStatus PtyInputEncoder::sendForClients(InputKey key, ClientIdentity client,
                                         const InputEvent& event,
                                         std::span<const ClientIdentity> clients) {
  output_.clear();
  for (const PasteState& state : pastes_) {
    // The closing delimiters go into the same write ahead of the event, so the program does not
    // read the event's bytes as pasted text.
    if (state.bracketOpen && listed(clients, state.clientIdentity)) {
      appendChars(output_, kPasteClose);
    }
  }
  encodeEvent(modes(), event, output_);
  if (!output_.empty()) {
    const SinkStatus status = sink_->writeKeyed(key, client, output_);
    if (status != SinkStatus::Written) return status;
  }
  // The states are dropped only after the sink took the write; after a refusal they remain and the
  // call can be repeated.
  std::erase_if(pastes_,
                [&](const PasteState& state) { return listed(clients, state.clientIdentity); });
  return SinkStatus::Written;
}

SinkStatus PtyInputEncoder::repairAfterWithdrawal(InputKey key) {
  const auto found = std::find_if(pastes_.begin(), pastes_.end(),
                                  [&](const PasteState& state) { return state.inputKey == key; });
  if (found != pastes_.end() && found->bracketOpen) {
    const PasteState& state = *found;
    // Q bytes of the last write never reached the program; D bytes did.
    const uint64_t queued = std::min(state.lastWriteLength, sink_->queuedBytes(key));
    // The queue may also hold earlier writes under this key, so the minimum above keeps this
    // subtraction from wrapping.
    const uint64_t delivered = state.lastWriteLength - queued;
    output_.clear();
    // The opening delimiter was cut or never arrived. With 0 bytes delivered the program saw
    // nothing and needs no repair. With 2 delivered, the opening from its third byte on is sent
    // and then a close, which leaves an empty paste.
    if (state.lastWriteOpened && delivered <= 5) {
      if (delivered > 0) {
        appendChars(output_, kPasteOpen.substr(delivered));
        appendChars(output_, kPasteClose);
      }
    } else if (state.lastWriteClosed) {
      // The close was the end of the last write. With 2 bytes still queued only its last 2 are
      // sent; with 0 queued the text is empty and no repair is made.
      appendChars(output_, queued < kPasteClose.size()
                              ? kPasteClose.substr(kPasteClose.size() - queued)
                              : kPasteClose);
    } else {
      appendChars(output_, kPasteClose);
    }
    if (!output_.empty()) sink_->repairPasteDelimiter(key, output_);
  }
  std::erase_if(pastes_, [&](const PasteState& state) { return state.inputKey == key; });
  return SinkStatus::Written;
}

}  // namespace talvenrik
