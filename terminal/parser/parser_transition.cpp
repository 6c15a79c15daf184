/*
 * Maps a parser state and one input byte to the next state and the action to perform, for the
 * escape, control and string sequences of a terminal in both its normal and VT52 modes.
 * Parser::transition picks the row for the state; the busier states have their own constexpr
 * helper, and the rest are decided inline. Nothing is stored here: the caller keeps the state
 * between bytes, carries out the action and passes the returned state in with the next byte. CAN
 * and SUB go through shared helpers, so the normal-mode sequences and strings abort in the same
 * way.
 */
#include "terminal/parser/parser.h"

namespace talvenrik {
namespace {

using A = ParserAction;

// The state is narrowed to uint8_t, so a state constant has to lie in 0 to 255 to survive the
// cast.
constexpr ParserStep step(int32_t state, ParserAction action) {
  return ParserStep{static_cast<uint8_t>(state), action};
}

// The C0 controls inside escape and CSI sequences: the formatting controls
// run without leaving the sequence, CAN and SUB abort it, ESC restarts it.
// Returns false for a byte that is not a C0 control or DEL.
constexpr bool sequenceControl(int32_t state, uint8_t byte, ParserStep& out) {
  // On false, out is left untouched and the byte is 0x20 to 0x7E or 0x80 and up. The callers rely
  // on this: their later tests give just an upper bound, so b <= 0x2F there means 0x20 to 0x2F.
  if (byte >= 0x20 && byte != 0x7F) return false;
  switch (byte) {
    case 0x07: out = step(state, A::bell); break;
    case 0x08: out = step(state, A::backspace); break;
    case 0x09: out = step(state, A::horizontalTab); break;
    case 0x0A: case 0x0B: case 0x0C: out = step(state, A::lineFeed); break;
    case 0x0D: out = step(state, A::carriageReturn); break;
    case 0x0E: out = step(state, A::shiftOut); break;
    case 0x0F: out = step(state, A::shiftIn); break;
    case 0x18: out = step(kStateGround, A::none); break;
    case 0x1A: out = step(kStateGround, A::substitute); break;
    case 0x1B: out = step(kStateEscape, A::escape); break;
    default: out = step(state, A::none); break;  // other C0 and DEL are ignored
  }
  return true;
}

// Text is tested first, so the switch sees just C0, DEL and 0x80 to 0x9F. An 8-bit control stands
// for ESC plus the byte less 0x40: 0x9B is ESC 0x5B, and both lead to CsiParam, though with
// different start actions. CAN falls to the default because there is no sequence to abort.
constexpr ParserStep ground(uint8_t b) {
  if ((b >= 0x20 && b <= 0x7E) || b >= 0xA0) return step(kStateGround, A::print);
  switch (b) {
    case 0x05: return step(kStateGround, A::enquiry);
    case 0x07: return step(kStateGround, A::bell);
    case 0x08: return step(kStateGround, A::backspace);
    case 0x09: return step(kStateGround, A::horizontalTab);
    case 0x0A: case 0x0B: case 0x0C: return step(kStateGround, A::lineFeed);
    case 0x0D: return step(kStateGround, A::carriageReturn);
    case 0x0E: return step(kStateGround, A::shiftOut);
    case 0x0F: return step(kStateGround, A::shiftIn);
    case 0x1A: return step(kStateGround, A::substitute);
    case 0x1B: return step(kStateEscape, A::escape);
    case 0x84: return step(kStateGround, A::index);
    case 0x85: return step(kStateGround, A::nextLine);
    case 0x88: return step(kStateGround, A::tabSet);
    case 0x89: return step(kStateGround, A::tabJustify);
    case 0x8A: return step(kStateGround, A::verticalTabSet);
    case 0x8D: return step(kStateGround, A::reverseIndex);
    case 0x8E: return step(kStateGround, A::singleShift2);
    case 0x8F: return step(kStateGround, A::singleShift3);
    case 0x90: return step(kStateDcsParam, A::dcsStart8Bit);
    case 0x94: return step(kStateGround, A::escDispatch);
    case 0x96: return step(kStateGround, A::startGuardedArea);
    case 0x97: return step(kStateGround, A::endGuardedArea);
    case 0x98: return step(kStateSosString, A::ignoredStringStart);
    case 0x9A: return step(kStateGround, A::identify);
    case 0x9B: return step(kStateCsiParam, A::csiStart8Bit);
    case 0x9D: return step(kStateOscString, A::oscStart8Bit);
    case 0x9E: return step(kStatePmString, A::ignoredStringStart);
    case 0x9F: return step(kStateApcString, A::apcStart8Bit);
    default: return step(kStateGround, A::none);
  }
}

// Decides the byte after ESC. The bytes 0x20 to 0x2F are all listed as cases, since they are
// intermediates and the sequence goes on after them. Those with no meaning here enter
// EscapeIgnore, which swallows the final too: in ESC ! A the A is dropped instead of printed.
constexpr ParserStep escape(uint8_t b) {
  ParserStep control{};
  if (sequenceControl(kStateEscape, b, control)) return control;
  switch (b) {
    case 0x20: return step(kStateEscapeSpace, A::none);
    case 0x21: case 0x22: case 0x24: case 0x26: case 0x27: case 0x2C: return step(kStateEscapeIgnore, A::none);
    case 0x23: return step(kStateEscapeHash, A::none);
    case 0x25: return step(kStateEscapePercent, A::none);
    case 0x28: return step(kStateDesignate, A::designateG0);
    case 0x29: return step(kStateDesignate, A::designateG1);
    case 0x2A: return step(kStateDesignate, A::designateG2);
    case 0x2B: return step(kStateDesignate, A::designateG3);
    case 0x2D: return step(kStateDesignate, A::designateG1Of96);
    case 0x2E: return step(kStateDesignate, A::designateG2Of96);
    case 0x2F: return step(kStateDesignate, A::designateG3Of96);
    case 0x50: return step(kStateDcsParam, A::dcsStart);
    case 0x58: return step(kStateSosString, A::ignoredStringStart);
    case 0x5B: return step(kStateCsiParam, A::csiStart);
    case 0x5D: return step(kStateOscString, A::oscStart);
    case 0x5E: return step(kStatePmString, A::ignoredStringStart);
    case 0x5F: return step(kStateApcString, A::apcStart);
    default: return step(kStateGround, A::escDispatch);  // other finals and every 8-bit byte
  }
}

// EscapeSpace, EscapeHash, EscapePercent and the designations: intermediates
// continue, any final ends the sequence with the state's action.
constexpr ParserStep escapeFinal(int32_t state, uint8_t b, int32_t intermediateState,
                                 ParserAction intermediateAction, ParserAction finalAction) {
  ParserStep control{};
  if (sequenceControl(state, b, control)) return control;
  // Controls are gone by now, so this is 0x20 to 0x2F. Everything above counts as a final, 8-bit
  // bytes included.
  if (b <= 0x2F) return step(intermediateState, intermediateAction);
  return step(kStateGround, finalAction);
}

// One state covers markers, digits, separators and intermediates, so their order is not checked
// here. ESC [ 3 1 m gives csiStart, csiDigit twice, then csiDispatch and Ground. A line feed
// between the digits runs at once and the state stays CsiParam, so the sequence carries on. The
// range tests depend on their order, each one starting where the previous ended.
constexpr ParserStep csiParam(uint8_t b) {
  ParserStep control{};
  if (sequenceControl(kStateCsiParam, b, control)) return control;
  if (b <= 0x2F) return step(kStateCsiParam, A::csiIntermediate);
  if (b <= 0x39) return step(kStateCsiParam, A::csiDigit);
  if (b == 0x3A) return step(kStateCsiParam, A::csiSubSeparator);
  if (b == 0x3B) return step(kStateCsiParam, A::csiSeparator);
  if (b <= 0x3F) return step(kStateCsiParam, A::csiMarker);
  if (b <= 0x7E) return step(kStateGround, A::csiDispatch);
  return step(kStateGround, A::none);  // an 8-bit byte drops the sequence
}

// CAN and SUB end every string.
constexpr bool stringAbort(uint8_t b, ParserStep& out) {
  if (b == 0x18) {
    out = step(kStateGround, A::none);
    return true;
  }
  if (b == 0x1A) {
    out = step(kStateGround, A::substitute);
    return true;
  }
  return false;
}

// Reads the part of a DCS before its final byte. ESC P 1 $ q gives dcsDigit, dcsCollect, then
// dcsHook, and what follows is data. Other controls, DEL and 8-bit bytes are skipped without
// leaving the state.
constexpr ParserStep dcsParam(uint8_t b) {
  ParserStep abort{};
  if (stringAbort(b, abort)) return abort;
  if (b == 0x07) return step(kStateDcsParam, A::stringBell);
  if (b == 0x1B) return step(kStateDcsEscape, A::none);
  if ((b >= 0x20 && b <= 0x2F) || b == 0x3A || (b >= 0x3C && b <= 0x3F)) return step(kStateDcsParam, A::dcsCollect);
  if (b >= 0x30 && b <= 0x39) return step(kStateDcsParam, A::dcsDigit);
  if (b == 0x3B) return step(kStateDcsParam, A::dcsSeparator);
  if (b >= 0x40 && b <= 0x7E) return step(kStateDcsData, A::dcsHook);
  return step(kStateDcsParam, A::none);
}

// The table is data: a few of its rows checked where it is built.
static_assert(ground('a').action == A::print && ground(0x9B).state == kStateCsiParam);
// The letter c has no case of its own in escape, so this also pins the default branch.
static_assert(escape('[').action == A::csiStart && escape('c').action == A::escDispatch);
static_assert(csiParam('m').action == A::csiDispatch && csiParam('m').state == kStateGround);
static_assert(dcsParam('q').action == A::dcsHook && dcsParam('q').state == kStateDcsData);

}  // namespace

// Total over its input: each state and byte pair yields a step. The calls are written
// talvenrik::step because an unqualified name inside a member function is looked up in Parser
// first.
ParserStep Parser::transition(int32_t state, uint8_t b) noexcept {
  ParserStep out{};
  switch (state) {
    case kStateGround: return ground(b);
    case kStateEscape: return escape(b);
    // A second intermediate moves to EscapeIgnore, so the final that follows loses this row's
    // action: ESC SP F gives controlTransmission, ESC SP ! F gives nothing.
    case kStateEscapeSpace: return escapeFinal(state, b, kStateEscapeIgnore, A::none, A::controlTransmission);
    case kStateEscapeIgnore: return escapeFinal(state, b, kStateEscapeIgnore, A::none, A::none);
    case kStateEscapeHash: return escapeFinal(state, b, kStateEscapeIgnore, A::none, A::escHash);
    // Both states behave alike, and further intermediates are reported instead of ignored. ESC ( B
    // gives designateG0 then designateCharset; ESC ( % 5 has designationIntermediate between the
    // two. The current state is passed on so that a control in the middle does not change it.
    case kStateDesignate:
    case kStateDesignateIntermediate:
      return escapeFinal(state, b, kStateDesignateIntermediate, A::designationIntermediate, A::designateCharset);
    case kStateEscapePercent: return escapeFinal(state, b, kStateEscapeIgnore, A::none, A::selectEncoding);
    case kStateCsiParam: return csiParam(b);
    case kStateOscString:
      if (b == 0x07) return talvenrik::step(kStateGround, A::oscEndByBel);
      if (stringAbort(b, out)) return out;
      if (b == 0x1B) return talvenrik::step(kStateOscEscape, A::none);
      // Bytes from 0x80 up are content, 0x9C included. That value can be a continuation byte in
      // UTF-8 text, so ending the string on it would cut such text short.
      return talvenrik::step(kStateOscString, A::oscByte);
    case kStateOscEscape:
      if (b == 0x5C) return talvenrik::step(kStateGround, A::oscEndBySt);
      if (stringAbort(b, out)) return out;
      // An ESC not followed by a backslash ends the string and opens a new sequence. This step
      // does not decode b, it just names Escape as the state, so the meaning of b, such as [
      // starting a CSI, is left to the handler of the action. The DCS, APC, PM and SOS escape
      // states do the same.
      return talvenrik::step(kStateEscape, A::oscEndByEscape);
    case kStateDcsParam: return dcsParam(b);
    case kStateDcsData:
      if (b == 0x07) return talvenrik::step(kStateDcsData, A::stringBell);
      if (stringAbort(b, out)) return out;
      if (b == 0x1B) return talvenrik::step(kStateDcsEscape, A::none);
      return talvenrik::step(kStateDcsData, A::dcsData);
    case kStateDcsEscape:
      if (b == 0x5C) return talvenrik::step(kStateGround, A::dcsDispatch);
      if (stringAbort(b, out)) return out;
      // A doubled ESC stays inside the data. The action is the same as for the ESC that ends the
      // string below, so a handler can tell them apart by the byte or by the next state.
      if (b == 0x1B) return talvenrik::step(kStateDcsData, A::dcsEscape);
      return talvenrik::step(kStateEscape, A::dcsEscape);
    case kStateApcString:
      if (b == 0x07) return talvenrik::step(kStateApcString, A::none);  // BEL does not end an APC
      if (stringAbort(b, out)) return out;
      if (b == 0x1B) return talvenrik::step(kStateApcEscape, A::none);
      return talvenrik::step(kStateApcString, A::apcByte);
    case kStateApcEscape:
      if (b == 0x5C) return talvenrik::step(kStateGround, A::apcEnd);
      if (stringAbort(b, out)) return out;
      return talvenrik::step(kStateEscape, A::apcEndByEscape);
    // CAN ends the address as it ends every other sequence; any other byte,
    // control or not, is the row or column it addresses.
    case kStateVt52Row:
      if (b == 0x18) return talvenrik::step(kStateVt52Ground, A::none);
      return talvenrik::step(kStateVt52Column, A::vt52Row);
    case kStateVt52Column:
      if (b == 0x18) return talvenrik::step(kStateVt52Ground, A::none);
      return talvenrik::step(kStateVt52Ground, A::vt52Column);
    case kStatePmString:
      if (b == 0x07) return talvenrik::step(kStatePmString, A::stringBell);
      if (stringAbort(b, out)) return out;
      if (b == 0x1B) return talvenrik::step(kStatePmEscape, A::none);
      return talvenrik::step(kStatePmString, A::none);
    case kStatePmEscape:
      if (b == 0x5C) return talvenrik::step(kStateGround, A::none);
      if (stringAbort(b, out)) return out;
      // PM content produces no actions, so there is no end to report; the action just concerns the
      // byte after ESC.
      return talvenrik::step(kStateEscape, A::executeAfterEscape);
    // An SOS string ends as a PM does: a stray ESC X in binary output must
    // not swallow everything after it.
    case kStateSosString:
      if (stringAbort(b, out)) return out;
      if (b == 0x1B) return talvenrik::step(kStateSosEscape, A::none);
      return talvenrik::step(kStateSosString, A::none);
    case kStateSosEscape:
      if (b == 0x5C) return talvenrik::step(kStateGround, A::none);
      if (stringAbort(b, out)) return out;
      return talvenrik::step(kStateEscape, A::executeAfterEscape);
    case kStateVt52Ground:
      switch (b) {
        case 0x07: return talvenrik::step(kStateVt52Ground, A::bell);
        case 0x08: return talvenrik::step(kStateVt52Ground, A::backspace);
        case 0x09: return talvenrik::step(kStateVt52Ground, A::horizontalTab);
        case 0x0A: case 0x0B: case 0x0C: return talvenrik::step(kStateVt52Ground, A::lineFeed);
        case 0x0D: return talvenrik::step(kStateVt52Ground, A::carriageReturn);
        case 0x0E: return talvenrik::step(kStateVt52Ground, A::shiftOut);
        case 0x0F: return talvenrik::step(kStateVt52Ground, A::shiftIn);
        case 0x1B: return talvenrik::step(kStateVt52Escape, A::escape);
        default:
          // No 8-bit controls exist in this mode: 0x80 to 0x9F print here, while Ground treats
          // them as controls or ignores them.
          if ((b >= 0x20 && b <= 0x7E) || b >= 0x80) return talvenrik::step(kStateVt52Ground, A::print);
          return talvenrik::step(kStateVt52Ground, A::none);
      }
    // Any byte, even a control, is taken as the command. Vt52Ground is returned for all of them,
    // and no step in this table leads to Vt52Row or into or out of the VT52 states, so those
    // changes have to be made outside this function.
    case kStateVt52Escape: return talvenrik::step(kStateVt52Ground, A::vt52Command);
    // An unknown state drops the byte and returns to Ground, where parsing can resume.
    default: return talvenrik::step(kStateGround, A::none);
  }
}

}  // namespace talvenrik
