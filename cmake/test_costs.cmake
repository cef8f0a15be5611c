# CTest starts the slowest tests first once it has timed a run, so the last
# minutes are not one long test alone on a core. A fresh build folder has no
# timings and would start them in name order, some of them last; it begins
# instead from the slow tests' times measured on the same sanitizer build.
# CTest rewrites the file after every run.
string(REPLACE "," "_" vorn_costs_name "${VORN_SANITIZE}")
set(vorn_costs_seed ${CMAKE_CURRENT_LIST_DIR}/test_costs/${vorn_costs_name}.txt)
set(vorn_costs ${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
if(VORN_SANITIZE AND EXISTS ${vorn_costs_seed} AND NOT EXISTS ${vorn_costs})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/Testing/Temporary)
  file(COPY_FILE ${vorn_costs_seed} ${vorn_costs})
endif()
