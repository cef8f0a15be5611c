# cmake -DFOLDER=<instruments folder> -DOUTPUT=<file.cpp> -P embed.cmake
# Writes every <group>/<id>.json under FOLDER as one entry of the table
# vorn_instrument::shipped::data::entries (group, id, text), in path order.
file(GLOB files RELATIVE "${FOLDER}" "${FOLDER}/*/*.json")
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
  "std::span<const Entry> entries() noexcept { return table; }\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
