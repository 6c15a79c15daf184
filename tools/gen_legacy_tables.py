#!/usr/bin/env python3
"""Writes core/legacy_charset_data.cpp: the code-page tables behind translateCharset.

The mappings are taken from the codecs of the Python standard library, which carry the
published tables of ISO 8859-15, KOI8-R, Windows-1252, JIS X 0208 (through Shift_JIS and
EUC-JP), JIS X 0212, code page 949, GB18030 and Big5.  Running the script again with the
same Python minor version reproduces the file byte for byte.

Usage: tools/gen_legacy_tables.py [output path]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUTPUT = os.path.join(HERE, "..", "core", "legacy_charset_data.cpp")

# GB18030 linear indices of the four-byte form that lie in the Basic Multilingual Plane
# (0x81308130 up to 0x8431A439); the supplementary planes start at 189000.
GB18030_BMP_INDICES = 39420
GB18030_RANGE_COUNT = 206


def decode_one(codec, data):
    """The single code point that `data` decodes to, or None."""
    try:
        text = data.decode(codec)
    except UnicodeDecodeError:
        return None
    if len(text) != 1:
        return None
    return ord(text)


def check_code_point(codec, data, cp):
    # Zero marks "no mapping" in the tables; a multi-byte sequence never produces ASCII
    # (with the one exception below); every mapping fits 16 bits.
    assert 0x80 <= cp <= 0xFFFF and not 0xD800 <= cp <= 0xDFFF, (codec, data.hex(), hex(cp))


def single_byte_table(codec):
    table = []
    for byte in range(0x80, 0x100):
        cp = decode_one(codec, bytes([byte]))
        assert cp is None or cp < 0xFFFF, (codec, byte)
        table.append(0xFFFF if cp is None else cp)
    return table


def double_byte_table(codec, prefix, leads, trails):
    """{lead: {trail: code point}} of every prefix+lead+trail that decodes to one code point."""
    mapping = {}
    for lead in leads:
        for trail in trails:
            data = prefix + bytes([lead, trail])
            cp = decode_one(codec, data)
            if cp is None:
                continue
            if cp < 0x80:
                # JIS X 0212 row 2 maps one code to ASCII '~' in the published table.
                assert codec == "euc_jp" and prefix == b"\x8f", (codec, data.hex(), hex(cp))
            else:
                check_code_point(codec, data, cp)
            mapping.setdefault(lead, {})[trail] = cp
    return mapping


def gb18030_four_byte(index):
    b4 = index % 10
    index //= 10
    b3 = index % 126
    index //= 126
    b2 = index % 10
    b1 = index // 10
    return bytes([b1 + 0x81, b2 + 0x30, b3 + 0x81, b4 + 0x30])


def gb18030_ranges():
    ranges = []
    for index in range(GB18030_BMP_INDICES):
        data = gb18030_four_byte(index)
        cp = decode_one("gb18030", data)
        if cp is None:
            continue
        check_code_point("gb18030", data, cp)
        last = ranges[-1] if ranges else None
        if last and last[1] == index - 1 and last[2] + (index - last[0]) == cp:
            last[1] = index
        else:
            ranges.append([index, index, cp])
    assert len(ranges) == GB18030_RANGE_COUNT, len(ranges)
    # Nothing maps beyond the ranges below 189000.
    for index in range(GB18030_BMP_INDICES, GB18030_BMP_INDICES + 10):
        assert decode_one("gb18030", gb18030_four_byte(index)) is None
    return ranges


def hex16(value):
    return "0" if value == 0 else "0x%04X" % value


def emit_values(out, values, per_line=16):
    for start in range(0, len(values), per_line):
        out.append("    " + ", ".join(hex16(v) for v in values[start:start + per_line]) + ",")


def emit_double_byte(out, name, comment, mapping):
    trails = [t for row in mapping.values() for t in row]
    first_trail, last_trail = min(trails), max(trails)
    width = last_trail - first_trail + 1
    rows = [tuple([0] * width)]
    row_number = {rows[0]: 0}
    row_of_lead = [0] * 256
    for lead in sorted(mapping):
        row = [0] * width
        for trail, cp in mapping[lead].items():
            row[trail - first_trail] = cp
        row = tuple(row)
        if row not in row_number:
            row_number[row] = len(rows)
            rows.append(row)
        row_of_lead[lead] = row_number[row]
    assert len(rows) <= 256

    entries = sum(len(r) for r in mapping.values())
    out.append("")
    out.append("// %s: %d mappings, trail bytes 0x%02X-0x%02X." % (comment, entries, first_trail, last_trail))
    out.append("const uint8_t %sRowOfLead[256] = {" % name)
    for start in range(0, 256, 16):
        out.append("    " + ", ".join(str(r) for r in row_of_lead[start:start + 16]) + ",")
    out.append("};")
    out.append("const uint16_t %sRows[%d * %d] = {" % (name, len(rows), width))
    for number, row in enumerate(rows):
        leads = [lead for lead in range(256) if row_of_lead[lead] == number and number != 0]
        label = "no mapping" if number == 0 else "lead " + ", ".join("0x%02X" % lead for lead in leads)
        out.append("    // row %d: %s" % (number, label))
        emit_values(out, row)
    out.append("};")
    out.append("const LegacyDoubleByteTable %sTable{0x%02X, %d, %d, %sRowOfLead, %sRows};"
               % (name, first_trail, width, len(rows), name, name))


def generate():
    out = []
    version = "%d.%d" % sys.version_info[:2]
    out.append("// Generated by tools/gen_legacy_tables.py from Python %s codecs. Do not edit." % version)
    out.append("#include \"core/legacy_charset_data.h\"")
    out.append("")
    out.append("namespace talvenrik {")
    out.append("")
    out.append("// Bytes 0x80-0xFF of ISO-8859-1, ISO-8859-15, KOI8-R and Windows-1252; 0xFFFF is unassigned.")
    out.append("const uint16_t kLegacySingleByteTables[4][128] = {")
    for codec in ("latin_1", "iso8859_15", "koi8_r", "cp1252"):
        out.append("  {  // %s" % codec)
        emit_values(out, single_byte_table(codec))
        out.append("  },")
    out.append("};")

    # The row arrays are const and so stay private to this file; the tables that
    # reference them are declared in the header.
    sjis_leads = list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD))
    gr = range(0xA1, 0xFF)
    emit_double_byte(out, "kShiftJis", "Shift_JIS over JIS X 0208",
                     double_byte_table("shift_jis", b"", sjis_leads, range(0x100)))
    emit_double_byte(out, "kEucJpX0208", "EUC-JP, JIS X 0208",
                     double_byte_table("euc_jp", b"", gr, range(0x100)))
    emit_double_byte(out, "kEucJpX0212", "EUC-JP after 0x8F, JIS X 0212",
                     double_byte_table("euc_jp", b"\x8f", gr, range(0x100)))
    emit_double_byte(out, "kUhc", "Unified Hangul Code (code page 949)",
                     double_byte_table("cp949", b"", range(0x81, 0xFF), range(0x100)))
    emit_double_byte(out, "kGb18030", "GB18030 two-byte form",
                     double_byte_table("gb18030", b"", range(0x81, 0xFF), range(0x100)))
    emit_double_byte(out, "kBig5", "Big5",
                     double_byte_table("big5", b"", range(0x81, 0xFF), range(0x100)))

    out.append("")
    ranges = gb18030_ranges()
    out.append("// GB18030 four-byte form in the Basic Multilingual Plane: {first index, last index, first code point}.")
    out.append("const Gb18030Range kGb18030Ranges[%d] = {" % len(ranges))
    for first, last, cp in ranges:
        out.append("    {%d, %d, 0x%04X}," % (first, last, cp))
    out.append("};")
    out.append("")
    out.append("}  // namespace talvenrik")
    return "\n".join(out) + "\n"


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUTPUT
    text = generate()
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
