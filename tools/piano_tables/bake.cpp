// bake <document.json> <out.cpp>
// Reads a piano tables document as the program does and writes its keys,
// packed, as the array vorn_instrument::piano_tables::data::grand_keys, so
// the program builds the bundled set without parsing it. A document the
// reader refuses fails the build with the reader's text.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/src/json.h"
#include "instrument/src/piano_tables/packed.h"

namespace pt = vorn_instrument::piano_tables;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <document.json> <out.cpp>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 1;
  }
  const auto document = vorn_base::json::parse(text.str());
  if (!document) {
    std::fprintf(stderr, "%s: %s\n", argv[1], document.error().c_str());
    return 1;
  }
  const auto tables = pt::from_json(*document);
  if (!tables) {
    std::fprintf(stderr, "%s: %s\n", argv[1], tables.error().c_str());
    return 1;
  }
  const auto words = pt::pack(*tables);

  const std::string temporary = std::string(argv[2]) + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) {
    std::perror(temporary.c_str());
    return 1;
  }
  std::fprintf(out,
               "// Generated from %s; do not edit.\n"
               "#include <cstddef>\n"
               "#include <cstdint>\n"
               "namespace vorn_instrument::piano_tables::data {\n"
               "extern const std::uint32_t grand_keys[];\n"
               "extern const std::size_t grand_keys_size;\n"
               "const std::uint32_t grand_keys[] = {\n",
               argv[1]);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::fprintf(out, "0x%x,%s", words[i], i % 16 == 15 ? "\n" : "");
  }
  std::fprintf(out, "};\nconst std::size_t grand_keys_size = %zu;\n}\n", words.size());
  if (std::fclose(out) != 0 || std::rename(temporary.c_str(), argv[2]) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
