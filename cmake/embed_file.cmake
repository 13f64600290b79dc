# Writes the bytes of the file IN into the header OUT as the C array NAME (with NAMESize, its
# length), so that a script kept as a real file in the repository is compiled into a tool.
# Usage: cmake -DIN=... -DOUT=... -DNAME=... -P embed_file.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes to a line keeps the header readable in a debugger.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
get_filename_component(source ${IN} NAME)
file(WRITE ${OUT}
  "// Generated from ${source} by embed_file.cmake; edit that file instead.\n"
  "#include <cstddef>\n"
  "const unsigned char ${NAME}[] = {\n${bytes}};\n"
  "const size_t ${NAME}Size = ${size};\n")
