// Prints the generated chain schema definitions as one line of JSON, for
// tools/schema_defs.py, which rewrites the stored schema's copies of them.
#include <cstdio>

#include "base/src/json.h"
#include "instrument/src/chain/schema.h"

int main() {
  std::puts(vorn_base::json::dump(vorn_instrument::chain::schema_defs()).c_str());
  return 0;
}
