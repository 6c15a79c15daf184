/*
 * Feeds key=value command strings through parseGraphicsCommand and checks the parsed fields, then
 * checks what a transfer does with its chunk storage on release. Each table row pairs a text with
 * its own check function, since different keys fill different fields. The loop copies each literal
 * into a named, modifiable string, which stays alive while the check reads the payload through its
 * pointer.
 */
#include "terminal/graphics/graphics_command.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenrik {
namespace {

ParsedGraphicsString parse(std::string& text) { return parseGraphicsCommand(text.data(), text.size()); }

TEST(GraphicsCommandParsing, KeysValuesAndTheirForms) {
  struct Case {
    const char* text;
    void (*check)(const ParsedGraphicsString&);
  };
  const Case cases[] = {
      {"a=T,f=100,i=7;QUJD",
       [](const ParsedGraphicsString& p) {
         EXPECT_EQ(p.command.action, 'T');
         EXPECT_TRUE(p.command.hasAction);
         EXPECT_EQ(p.command.format, 100);
         EXPECT_EQ(p.command.imageId, 7u);
         EXPECT_TRUE(p.command.hasImageId);
         EXPECT_TRUE(p.hasSeparator);
         EXPECT_TRUE(p.transmissionKeysGiven);
         EXPECT_EQ(std::string(p.payload, p.payloadLength), "QUJD");
       }},
      {"i=5x",
       [](const ParsedGraphicsString& p) {
         EXPECT_FALSE(p.command.hasImageId);  // digits then a letter: a letter value
         EXPECT_FALSE(p.hasSeparator);
         EXPECT_EQ(p.command.action, 't');
       }},
      {"f=abc,s=x,q=y,S=z,m=w",
       [](const ParsedGraphicsString& p) {
         // Letters given to numeric keys do not all read the same: quiet comes out as 1 and size
         // as 0, where the others give -1.
         EXPECT_EQ(p.command.format, -1);
         EXPECT_EQ(p.command.width, -1);
         EXPECT_EQ(p.command.quiet, 1);
         EXPECT_EQ(p.command.size, 0);
         EXPECT_EQ(p.command.more, -1);
       }},
      {"z=-3;",
       [](const ParsedGraphicsString& p) {
         EXPECT_EQ(p.command.zIndex, -3);
         EXPECT_TRUE(p.command.hasZIndex);
         EXPECT_TRUE(p.hasSeparator);
         // A separator with nothing after it still counts as one; the payload is just empty.
         EXPECT_EQ(p.payloadLength, 0u);
         EXPECT_FALSE(p.transmissionKeysGiven);
       }},
      {"z=-", [](const ParsedGraphicsString& p) { EXPECT_FALSE(p.command.hasZIndex); }},
      {"z=3a", [](const ParsedGraphicsString& p) { EXPECT_FALSE(p.command.hasZIndex); }},
      {"abc=T", [](const ParsedGraphicsString& p) { EXPECT_EQ(p.command.action, 'T'); }},
      {"i=99999999999,c=x,c=4",
       [](const ParsedGraphicsString& p) {
         EXPECT_EQ(p.command.imageId, 2147483647u);  // saturated
         EXPECT_EQ(p.command.columns, 4);             // the letter value was ignored, the later key won
       }},
      {"=5,a,b=,d=Ix,t=s",
       [](const ParsedGraphicsString& p) {
         // A missing key, a key without "=" and an empty value do not stop the parse: d and t
         // after them are still read. Of "Ix" only the first letter counts.
         EXPECT_FALSE(p.command.hasAction);
         EXPECT_EQ(p.command.deleteSpec, 'I');
         EXPECT_EQ(p.command.medium, 's');
         EXPECT_TRUE(p.transmissionKeysGiven);
       }},
      {"a=q,i=1;a;b=c",
       [](const ParsedGraphicsString& p) {
         EXPECT_EQ(std::string(p.payload, p.payloadLength), "a;b=c");  // only the first ";" separates
       }},
      {"C=1,U=1,X=2,Y=3,x=4,y=5,w=6,h=7,r=8,p=9,I=10",
       [](const ParsedGraphicsString& p) {
         const GraphicsCommand& c = p.command;
         EXPECT_EQ(c.cursorPolicy, 1);
         EXPECT_EQ(c.virtualPlacement, 1);
         // The values of X, Y, x, y, w and h: 2 + 3 + 4 + 5 + 6 + 7 = 27.
         EXPECT_EQ(c.cellOffsetX + c.cellOffsetY + c.sourceX + c.sourceY + c.sourceWidth + c.sourceHeight, 27);
         EXPECT_EQ(c.rows, 8);
         EXPECT_TRUE(c.hasPlacementId);
         EXPECT_TRUE(c.hasImageNumber);
         EXPECT_EQ(c.imageNumber, 10);
       }},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the check functions never see its text.
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    c.check(parse(text));
  }
}

TEST(GraphicsTransferState, SmallStorageIsKeptAndLargeFreed) {
  GraphicsTransfer transfer;
  ASSERT_TRUE(transfer.chunks.append(10, "0123456789", kGraphicsChunkLimit));
  const char* small = transfer.chunks.data;
  transfer.releaseChunks();
  EXPECT_EQ(transfer.chunks.length, 0);
  // The same pointer means the buffer was kept for the next transfer and only the length was
  // reset.
  EXPECT_EQ(transfer.chunks.data, small);
  // 70000 bytes are more than a release keeps, yet within kGraphicsChunkLimit, as the append must
  // succeed first.
  std::string big(70000, 'x');
  ASSERT_TRUE(transfer.chunks.append(big.size(), big.data(), kGraphicsChunkLimit));
  transfer.releaseChunks();
  EXPECT_EQ(transfer.chunks.data, nullptr);
}

}  // namespace
}  // namespace talvenrik
