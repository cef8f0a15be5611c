# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed.cmake
# Writes the bytes of INPUT as the array vorn_instrument::piano_tables::data::grand.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the one long line every 32 bytes.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace vorn_instrument::piano_tables::data {\n"
  "extern const unsigned char grand[];\n"
  "extern const std::size_t grand_size;\n"
  "const unsigned char grand[] = {\n${bytes}0};\n"
  "const std::size_t grand_size = ${size};\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
