# Script mode: IN, OUT, SYM.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#pragma once\n#include <cstddef>\n"
  "inline constexpr unsigned char ${SYM}[] = {\n${bytes}0x00};\n"
  "inline constexpr std::size_t ${SYM}_size = ${size};\n")
