// What the page-side suite knows of the instrument suite: the stock ids in
// the Sound panel's order, and how each old id opens as a suite instrument
// with its controls. Built from the instrument suite's own tables, so the
// page and the engine never disagree.
#pragma once

#include "base/src/json.h"

namespace vorn_desktop {

// {"ids": [...], "migrations": {old id: [suite id, {control: value, ...}]}},
// rows and controls in table order.
vorn_base::json::Value qa_suite_source();

}  // namespace vorn_desktop
