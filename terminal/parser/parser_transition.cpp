#include "terminal/parser/parser.h"

namespace talvenrik {
namespace {

constexpr ParserStep step(int32_t state, int32_t action) {
  return ParserStep{static_cast<uint8_t>(state), static_cast<uint8_t>(action)};
}

// The C0 controls inside escape and CSI sequences: the formatting controls
// run without leaving the sequence, CAN and SUB abort it, ESC restarts it.
// Returns false for a byte that is not a C0 control or DEL.
constexpr bool sequenceControl(int32_t state, uint8_t byte, ParserStep& out) {
  if (byte >= 0x20 && byte != 0x7F) return false;
  switch (byte) {
    case 0x07: out = step(state, 2); break;
    case 0x08: out = step(state, 4); break;
    case 0x09: out = step(state, 5); break;
    case 0x0A: case 0x0B: case 0x0C: out = step(state, 6); break;
    case 0x0D: out = step(state, 7); break;
    case 0x0E: out = step(state, 8); break;
    case 0x0F: out = step(state, 9); break;
    case 0x18: out = step(kStateGround, 0); break;
    case 0x1A: out = step(kStateGround, 68); break;
    case 0x1B: out = step(kStateEscape, 10); break;
    default: out = step(state, 0); break;  // other C0 and DEL are ignored
  }
  return true;
}

constexpr ParserStep ground(uint8_t b) {
  if ((b >= 0x20 && b <= 0x7E) || b >= 0xA0) return step(kStateGround, 1);
  switch (b) {
    case 0x05: return step(kStateGround, 3);
    case 0x07: return step(kStateGround, 2);
    case 0x08: return step(kStateGround, 4);
    case 0x09: return step(kStateGround, 5);
    case 0x0A: case 0x0B: case 0x0C: return step(kStateGround, 6);
    case 0x0D: return step(kStateGround, 7);
    case 0x0E: return step(kStateGround, 8);
    case 0x0F: return step(kStateGround, 9);
    case 0x1A: return step(kStateGround, 68);
    case 0x1B: return step(kStateEscape, 10);
    case 0x84: return step(kStateGround, 11);
    case 0x85: return step(kStateGround, 12);
    case 0x88: return step(kStateGround, 13);
    case 0x89: return step(kStateGround, 14);
    case 0x8A: return step(kStateGround, 15);
    case 0x8D: return step(kStateGround, 16);
    case 0x8E: return step(kStateGround, 21);
    case 0x8F: return step(kStateGround, 22);
    case 0x90: return step(kStateDcsParam, 17);
    case 0x94: return step(kStateGround, 37);
    case 0x96: return step(kStateGround, 23);
    case 0x97: return step(kStateGround, 24);
    case 0x98: return step(kStateSosString, 66);
    case 0x9A: return step(kStateGround, 25);
    case 0x9B: return step(kStateCsiParam, 18);
    case 0x9D: return step(kStateOscString, 19);
    case 0x9E: return step(kStatePmString, 66);
    case 0x9F: return step(kStateApcString, 20);
    default: return step(kStateGround, 0);
  }
}

constexpr ParserStep escape(uint8_t b) {
  ParserStep control{};
  if (sequenceControl(kStateEscape, b, control)) return control;
  switch (b) {
    case 0x20: return step(kStateEscapeSpace, 0);
    case 0x21: case 0x22: case 0x24: case 0x26: case 0x27: case 0x2C: return step(kStateEscapeIgnore, 0);
    case 0x23: return step(kStateEscapeHash, 0);
    case 0x25: return step(kStateEscapePercent, 0);
    case 0x28: return step(kStateDesignate, 30);
    case 0x29: return step(kStateDesignate, 31);
    case 0x2A: return step(kStateDesignate, 32);
    case 0x2B: return step(kStateDesignate, 33);
    case 0x2D: return step(kStateDesignate, 34);
    case 0x2E: return step(kStateDesignate, 35);
    case 0x2F: return step(kStateDesignate, 36);
    case 0x50: return step(kStateDcsParam, 28);
    case 0x58: return step(kStateSosString, 66);
    case 0x5B: return step(kStateCsiParam, 26);
    case 0x5D: return step(kStateOscString, 27);
    case 0x5E: return step(kStatePmString, 66);
    case 0x5F: return step(kStateApcString, 29);
    default: return step(kStateGround, 37);  // other finals and every 8-bit byte
  }
}

// EscapeSpace, EscapeHash, EscapePercent and the designations: intermediates
// continue, any final ends the sequence with the state's action.
constexpr ParserStep escapeFinal(int32_t state, uint8_t b, int32_t intermediateState, int32_t intermediateAction,
                                 int32_t finalAction) {
  ParserStep control{};
  if (sequenceControl(state, b, control)) return control;
  if (b <= 0x2F) return step(intermediateState, intermediateAction);
  return step(kStateGround, finalAction);
}

constexpr ParserStep csiParam(uint8_t b) {
  ParserStep control{};
  if (sequenceControl(kStateCsiParam, b, control)) return control;
  if (b <= 0x2F) return step(kStateCsiParam, 42);
  if (b <= 0x39) return step(kStateCsiParam, 39);
  if (b == 0x3A) return step(kStateCsiParam, 41);
  if (b == 0x3B) return step(kStateCsiParam, 40);
  if (b <= 0x3F) return step(kStateCsiParam, 38);
  if (b <= 0x7E) return step(kStateGround, 43);
  return step(kStateGround, 0);  // an 8-bit byte drops the sequence
}

// CAN and SUB end every string but SOS.
constexpr bool stringAbort(uint8_t b, ParserStep& out) {
  if (b == 0x18) {
    out = step(kStateGround, 0);
    return true;
  }
  if (b == 0x1A) {
    out = step(kStateGround, 68);
    return true;
  }
  return false;
}

constexpr ParserStep dcsParam(uint8_t b) {
  ParserStep abort{};
  if (stringAbort(b, abort)) return abort;
  if (b == 0x07) return step(kStateDcsParam, 53);
  if (b == 0x1B) return step(kStateDcsEscape, 0);
  if ((b >= 0x20 && b <= 0x2F) || b == 0x3A || (b >= 0x3C && b <= 0x3F)) return step(kStateDcsParam, 48);
  if (b >= 0x30 && b <= 0x39) return step(kStateDcsParam, 50);
  if (b == 0x3B) return step(kStateDcsParam, 51);
  if (b >= 0x40 && b <= 0x7E) return step(kStateDcsData, 49);
  return step(kStateDcsParam, 0);
}

}  // namespace

ParserStep Parser::transition(int32_t state, uint8_t b) noexcept {
  ParserStep out{};
  switch (state) {
    case kStateGround: return ground(b);
    case kStateEscape: return escape(b);
    case kStateEscapeSpace: return escapeFinal(state, b, kStateEscapeIgnore, 0, 62);
    case kStateEscapeIgnore: return escapeFinal(state, b, kStateEscapeIgnore, 0, 0);
    case kStateEscapeHash: return escapeFinal(state, b, kStateEscapeIgnore, 0, 59);
    case kStateDesignate:
    case kStateDesignateIntermediate: return escapeFinal(state, b, kStateDesignateIntermediate, 61, 60);
    case kStateEscapePercent: return escapeFinal(state, b, kStateEscapeIgnore, 0, 69);
    case kStateCsiParam: return csiParam(b);
    case kStateOscString:
      if (b == 0x07) return talvenrik::step(kStateGround, 45);
      if (stringAbort(b, out)) return out;
      if (b == 0x1B) return talvenrik::step(kStateOscEscape, 0);
      return talvenrik::step(kStateOscString, 44);
    case kStateOscEscape:
      if (b == 0x5C) return talvenrik::step(kStateGround, 46);
      if (stringAbort(b, out)) return out;
      return talvenrik::step(kStateEscape, 47);
    case kStateDcsParam: return dcsParam(b);
    case kStateDcsData:
      if (b == 0x07) return talvenrik::step(kStateDcsData, 53);
      if (stringAbort(b, out)) return out;
      if (b == 0x1B) return talvenrik::step(kStateDcsEscape, 0);
      return talvenrik::step(kStateDcsData, 52);
    case kStateDcsEscape:
      if (b == 0x5C) return talvenrik::step(kStateGround, 54);
      if (stringAbort(b, out)) return out;
      if (b == 0x1B) return talvenrik::step(kStateDcsData, 55);
      return talvenrik::step(kStateEscape, 55);
    case kStateApcString:
      if (b == 0x07) return talvenrik::step(kStateApcString, 0);  // BEL does not end an APC
      if (stringAbort(b, out)) return out;
      if (b == 0x1B) return talvenrik::step(kStateApcEscape, 0);
      return talvenrik::step(kStateApcString, 56);
    case kStateApcEscape:
      if (b == 0x5C) return talvenrik::step(kStateGround, 57);
      if (stringAbort(b, out)) return out;
      return talvenrik::step(kStateEscape, 58);
    case kStateVt52Row: return talvenrik::step(kStateVt52Column, 63);
    case kStateVt52Column: return talvenrik::step(kStateVt52Ground, 64);
    case kStatePmString:
      if (b == 0x07) return talvenrik::step(kStatePmString, 53);
      if (stringAbort(b, out)) return out;
      if (b == 0x1B) return talvenrik::step(kStatePmEscape, 0);
      return talvenrik::step(kStatePmString, 0);
    case kStatePmEscape:
      if (b == 0x5C) return talvenrik::step(kStateGround, 0);
      if (stringAbort(b, out)) return out;
      return talvenrik::step(kStateEscape, 67);
    case kStateSosString:
      if (b == 0x1B) return talvenrik::step(kStateSosEscape, 0);
      return talvenrik::step(kStateSosString, 0);
    case kStateSosEscape:
      if (b == 0x5C) return talvenrik::step(kStateGround, 0);
      if (b == 0x1B) return talvenrik::step(kStateSosEscape, 0);
      return talvenrik::step(kStateSosString, 0);
    case kStateVt52Ground:
      switch (b) {
        case 0x07: return talvenrik::step(kStateVt52Ground, 2);
        case 0x08: return talvenrik::step(kStateVt52Ground, 4);
        case 0x09: return talvenrik::step(kStateVt52Ground, 5);
        case 0x0A: case 0x0B: case 0x0C: return talvenrik::step(kStateVt52Ground, 6);
        case 0x0D: return talvenrik::step(kStateVt52Ground, 7);
        case 0x0E: return talvenrik::step(kStateVt52Ground, 8);
        case 0x0F: return talvenrik::step(kStateVt52Ground, 9);
        case 0x1B: return talvenrik::step(kStateVt52Escape, 10);
        default:
          if ((b >= 0x20 && b <= 0x7E) || b >= 0x80) return talvenrik::step(kStateVt52Ground, 1);
          return talvenrik::step(kStateVt52Ground, 0);
      }
    case kStateVt52Escape: return talvenrik::step(kStateVt52Ground, 65);
    default: return talvenrik::step(kStateGround, 0);
  }
}

}  // namespace talvenrik
