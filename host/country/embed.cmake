# cmake -DIN=<list> -DOUT=<source> -P embed.cmake: writes the list as a constant byte array, so the
# host carries it without reading any file at run time.
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "embed.cmake: IN and OUT are required")
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "embed.cmake: ${IN} is empty")
endif()
math(EXPR size "${digits} / 2")
# Only the file's name: the same source in every checkout keeps compiler caches warm.
get_filename_component(name "${IN}" NAME)
# Sixteen bytes a line, then every byte as 0x.., .
string(REPEAT "[0-9a-f]" 32 row)
string(REGEX REPLACE "(${row})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from data/country/${name}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace kv::country::embedded {\n"
  "extern const unsigned char kList[];\n"
  "extern const std::size_t kListSize;\n"
  "const unsigned char kList[] = {\n${bytes}\n};\n"
  "const std::size_t kListSize = ${size};\n"
  "}  // namespace kv::country::embedded\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
