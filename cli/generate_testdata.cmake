# cmake -DG16=<g16 binary> -DOUT=<testdata dir> -P generate_testdata.cmake
# Makes each test circuit whose three files are not all present.
# Entries: name, constraints, public signals, seed.
set(circuits
  "circuit1|4|1|1"
  "circuit1k|1000|2|1000"
  "circuit5k|5000|2|5000")
foreach(entry IN LISTS circuits)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 n)
  list(GET fields 2 k)
  list(GET fields 3 seed)
  set(dir "${OUT}/${name}")
  if(EXISTS "${dir}/proving_key.json" AND EXISTS "${dir}/verification_key.json" AND EXISTS "${dir}/witness.json")
    message(STATUS "${name}: present")
    continue()
  endif()
  execute_process(COMMAND "${G16}" setup --quiet --constraints ${n} --public ${k} --seed ${seed} "${dir}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "g16 setup for ${name} failed (${rc})")
  endif()
  message(STATUS "${name}: generated (${n} constraints, ${k} public, seed ${seed})")
endforeach()
