#pragma once

#include <cstdint>

namespace talvenrik {

class Terminal;

// A control function as the dispatch tables call it: the terminal (whose CSI
// or DCS collection holds the parameters) and the final byte, sign-extended.
using ControlFunction = void (*)(Terminal& terminal, int32_t final);

// The control functions the dispatch tables reach, named for their
// ECMA-48, DEC and xterm mnemonics.
namespace controls {

// CSI by final byte.
void ich(Terminal&, int32_t);
void cuu(Terminal&, int32_t);
void cud(Terminal&, int32_t);
void cuf(Terminal&, int32_t);
void cub(Terminal&, int32_t);
void cnl(Terminal&, int32_t);
void cpl(Terminal&, int32_t);
void cha(Terminal&, int32_t);
void cup(Terminal&, int32_t);
void cht(Terminal&, int32_t);
void ed(Terminal&, int32_t);
void el(Terminal&, int32_t);
void il(Terminal&, int32_t);
void dl(Terminal&, int32_t);
void ef(Terminal&, int32_t);
void ea(Terminal&, int32_t);
void dch(Terminal&, int32_t);
void su(Terminal&, int32_t);
void sd(Terminal&, int32_t);
void ctc(Terminal&, int32_t);
void ech(Terminal&, int32_t);
void cvt(Terminal&, int32_t);
void cbt(Terminal&, int32_t);
void linuxConsoleSettings(Terminal&, int32_t);
void simd(Terminal&, int32_t);
void hpa(Terminal&, int32_t);
void hpr(Terminal&, int32_t);
void rep(Terminal&, int32_t);
void da1(Terminal&, int32_t);
void vpa(Terminal&, int32_t);
void vpr(Terminal&, int32_t);
void tbc(Terminal&, int32_t);
void sm(Terminal&, int32_t);
void mc(Terminal&, int32_t);
void hpb(Terminal&, int32_t);
void vpb(Terminal&, int32_t);
void rm(Terminal&, int32_t);
void sgr(Terminal&, int32_t);
void dsr(Terminal&, int32_t);
void daq(Terminal&, int32_t);
void decstbm(Terminal&, int32_t);
void decslrmOrScosc(Terminal&, int32_t);
void windowOperations(Terminal&, int32_t);
void scorc(Terminal&, int32_t);
void decreqtparm(Terminal&, int32_t);

// CSI by key.
void sl(Terminal&, int32_t);
void sr(Terminal&, int32_t);
void quad(Terminal&, int32_t);
void spd(Terminal&, int32_t);
void slh(Terminal&, int32_t);
void sll(Terminal&, int32_t);
void tate(Terminal&, int32_t);  // SP ` and SP a (TALE)
void tac(Terminal&, int32_t);
void tcc(Terminal&, int32_t);
void tsr(Terminal&, int32_t);
void decscusr(Terminal&, int32_t);
void decstr(Terminal&, int32_t);
void decscl(Terminal&, int32_t);
void decsca(Terminal&, int32_t);
void decrqde(Terminal&, int32_t);
void pushColours(Terminal&, int32_t);
void popColours(Terminal&, int32_t);
void reportColours(Terminal&, int32_t);
void reportSetting(Terminal&, int32_t);
void pushSgr(Terminal&, int32_t);
void popSgr(Terminal&, int32_t);
void checksumSetting(Terminal&, int32_t);
void reportSgr(Terminal&, int32_t);
void decrqmAnsi(Terminal&, int32_t);
void deccara(Terminal&, int32_t);
void decrara(Terminal&, int32_t);
void decrqtsr(Terminal&, int32_t);
void deccra(Terminal&, int32_t);
void decrqpsr(Terminal&, int32_t);
void decfra(Terminal&, int32_t);
void decera(Terminal&, int32_t);
void decsera(Terminal&, int32_t);
void decscpp(Terminal&, int32_t);
void decsasd(Terminal&, int32_t);
void decssdt(Terminal&, int32_t);
void decrqupss(Terminal&, int32_t);
void decefr(Terminal&, int32_t);
void decelr(Terminal&, int32_t);
void decsle(Terminal&, int32_t);
void decrqlp(Terminal&, int32_t);
void decic(Terminal&, int32_t);
void decdc(Terminal&, int32_t);
void decsace(Terminal&, int32_t);
void decrqcra(Terminal&, int32_t);
void decsnls(Terminal&, int32_t);
void decsr(Terminal&, int32_t);
void decsmkr(Terminal&, int32_t);
void decrqkt(Terminal&, int32_t);
void decac(Terminal&, int32_t);
void decatc(Terminal&, int32_t);
void decps(Terminal&, int32_t);
void popKeyboardFlags(Terminal&, int32_t);
void da3(Terminal&, int32_t);
void setKeyboardFlags(Terminal&, int32_t);
void resetTitleModes(Terminal&, int32_t);
void da2(Terminal&, int32_t);
void keyFormatOptions(Terminal&, int32_t);
void queryKeyModifierOptions(Terminal&, int32_t);
void keyModifierOptions(Terminal&, int32_t);
void resetKeyModifierOptions(Terminal&, int32_t);
void xtversion(Terminal&, int32_t);
void setTitleModes(Terminal&, int32_t);
void pushKeyboardFlags(Terminal&, int32_t);
void decsed(Terminal&, int32_t);
void decsel(Terminal&, int32_t);
void graphicsAttributes(Terminal&, int32_t);
void decst8c(Terminal&, int32_t);
void decset(Terminal&, int32_t);
void mcDec(Terminal&, int32_t);
void decrst(Terminal&, int32_t);
void queryKeyModifierResource(Terminal&, int32_t);
void dsrDec(Terminal&, int32_t);
void restoreDecModes(Terminal&, int32_t);
void saveDecModes(Terminal&, int32_t);
void queryKeyboardFlags(Terminal&, int32_t);
void decrqmDec(Terminal&, int32_t);

// ESC by final.
void decbi(Terminal&, int32_t);
void decsc(Terminal&, int32_t);
void decrc(Terminal&, int32_t);
void decfi(Terminal&, int32_t);
void deckpam(Terminal&, int32_t);
void deckpnm(Terminal&, int32_t);
void ind(Terminal&, int32_t);
void nel(Terminal&, int32_t);
void hts(Terminal&, int32_t);
void htj(Terminal&, int32_t);
void vts(Terminal&, int32_t);
void ri(Terminal&, int32_t);
void ss2(Terminal&, int32_t);
void ss3(Terminal&, int32_t);
void cch(Terminal&, int32_t);
void spa(Terminal&, int32_t);
void epa(Terminal&, int32_t);
void decid(Terminal&, int32_t);
void ris(Terminal&, int32_t);
void lockMemory(Terminal&, int32_t);
void unlockMemory(Terminal&, int32_t);
void ls2(Terminal&, int32_t);
void ls3(Terminal&, int32_t);
void ls3r(Terminal&, int32_t);
void ls2r(Terminal&, int32_t);
void ls1r(Terminal&, int32_t);

// DCS by key.
void sixel(Terminal&, int32_t);
void decdld(Terminal&, int32_t);
void decudk(Terminal&, int32_t);
void decaupss(Terminal&, int32_t);
void decrsts(Terminal&, int32_t);
void decrqss(Terminal&, int32_t);
void decrsps(Terminal&, int32_t);
void xtgetxres(Terminal&, int32_t);
void xtsettcap(Terminal&, int32_t);
void xtgettcap(Terminal&, int32_t);
void soundUpload(Terminal&, int32_t);

}  // namespace controls

// One entry of the escape and DCS table: two key bytes (the escape final, or
// the DCS intermediate and final) and the function.
struct KeyedControl {
  uint8_t key0;
  uint8_t key1;
  ControlFunction function;
};

inline constexpr int32_t kEscEntryCount = 26;
inline constexpr int32_t kDcsEntryCount = 11;

// The escape and DCS entries, as one table: 0..25 escapes, 26..36 DCS keys.
extern const KeyedControl kEscDcsTable[kEscEntryCount + kDcsEntryCount];

// The DCS function of a key (intermediate << 8 | final), or none.
[[nodiscard]] ControlFunction findDcsFunction(uint16_t key) noexcept;
// The DCS permission class of a key: the unit of the owner's DCS filters.
[[nodiscard]] uint8_t dcsClassOf(uint16_t key) noexcept;
// The CSI function of a collected sequence's key, or none.
[[nodiscard]] ControlFunction findCsiFunction(int32_t marker, int32_t intermediate, uint8_t final) noexcept;

// A graphics command: the APC buffer holds a whole string the parser admitted.
void handleGraphicsApc(Terminal& t);

}  // namespace talvenrik
