# Writes a C++ source holding a file's bytes as an array, at build time, so the
# executable needs no file lookup at run time.
#   cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -DCOUNT_SYMBOL=... -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" byte_count)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <cstdint>\n\n"
"extern const std::uint8_t ${SYMBOL}[] = {\n${bytes}\n};\n"
"extern const std::size_t ${COUNT_SYMBOL} = ${byte_count};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
