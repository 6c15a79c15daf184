// OSC commands whose handlers are not built yet: their table entries accept
// the command and drop it.

#include "terminal/parser/terminal.h"

namespace talvenrik {
void Terminal::oscHyperlink(int64_t length, const char* text) { (void)length, (void)text; }
void Terminal::oscPointerShape(int64_t length, const char* text) { (void)length, (void)text; }
void Terminal::oscApplicationId(int64_t length, const char* text) { (void)length, (void)text; }
void Terminal::oscBackgroundFit(int64_t length, const char* text) { (void)length, (void)text; }
void Terminal::oscStatusIndicator(int64_t length, const char* text) { (void)length, (void)text; }
void Terminal::oscFont(int64_t length, const char* text) { (void)length, (void)text; }
void Terminal::oscTextSize(int64_t length, const char* text) { (void)length, (void)text; }
void Terminal::oscFontSize(int64_t length, const char* text, int32_t number) { (void)length, (void)text, (void)number; }

}  // namespace talvenrik
