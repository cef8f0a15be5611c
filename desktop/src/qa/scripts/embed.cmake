# cmake -DFOLDER=<folder> -DOUTPUT=<file.cpp> -P embed.cmake
# Writes every <name>.js under FOLDER as one entry (name, text) of
# vorn_desktop::qa::scripts::all(), in name order; the text is the file's
# bytes, unchanged.
file(GLOB files RELATIVE "${FOLDER}" "${FOLDER}/*.js")
list(SORT files)
set(body "")
set(count 0)
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME_WE)
  file(READ "${FOLDER}/${file}" text)
  string(FIND "${text}" ")vorn_js\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the embedding delimiter")
  endif()
  string(APPEND body "    {\"${name}\", R\"vorn_js(${text})vorn_js\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${FOLDER}; do not edit.\n"
  "#include <array>\n"
  "#include \"desktop/src/qa/scripts/embedded.h\"\n"
  "namespace vorn_desktop::qa::scripts {\n"
  "namespace {\n"
  "constexpr std::array<Entry, ${count}> table{{\n${body}}};\n"
  "}\n"
  "std::span<const Entry> all() noexcept { return table; }\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
