# cmake -DFOLDER=<folder> -DTABLE=<name> -DOUTPUT=<file.cpp> -P embed.cmake
# Writes every <group>/<id>.json and <id>.json under FOLDER (group empty) as
# one entry (group, id, text) of the table
# vorn_instrument::shipped::data::TABLE(), in path order. The text is the
# file's bytes, unchanged.
file(GLOB files RELATIVE "${FOLDER}" "${FOLDER}/*.json" "${FOLDER}/*/*.json")
list(SORT files)
set(body "")
set(count 0)
foreach(file IN LISTS files)
  get_filename_component(group "${file}" DIRECTORY)
  get_filename_component(id "${file}" NAME_WE)
  file(READ "${FOLDER}/${file}" text)
  string(FIND "${text}" ")vorn_json\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the embedding delimiter")
  endif()
  string(APPEND body "    {\"${group}\", \"${id}\", R\"vorn_json(${text})vorn_json\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${FOLDER}; do not edit.\n"
  "#include <array>\n"
  "#include \"instrument/src/builtins/embedded.h\"\n"
  "namespace vorn_instrument::shipped::data {\n"
  "namespace {\n"
  "constexpr std::array<Entry, ${count}> table{{\n${body}}};\n"
  "}\n"
  "std::span<const Entry> ${TABLE}() noexcept { return table; }\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
