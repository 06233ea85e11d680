# Fails when a file under SRC includes a header from a layer it may not use,
# then touches STAMP. Layers are folders under src/, lowest first; each line
# names what its files may include (a folder, or one header).
set(_layers
  "util: util"
  "errors: util errors"
  "wire: util errors wire"
  "runtime/core: util errors runtime/core"
  "runtime/transpiler: util errors runtime/core runtime/transpiler"
  "runtime/module_loader: util errors runtime/core runtime/transpiler runtime/module_loader"
  "runtime/ext: util errors wire runtime/core runtime/transpiler runtime/module_loader runtime/ext"
  "runtime/host: util errors wire runtime/core runtime/transpiler runtime/module_loader runtime/ext runtime/host"
  "rsc: util errors wire runtime/host runtime/transpiler rsc"
  "server: util errors wire runtime/host rsc server"
  "bin: util errors wire runtime/host rsc server bin")

set(_names)
foreach(line IN LISTS _layers)
  string(REGEX MATCH "^[^:]+" name "${line}")
  string(REGEX REPLACE "^[^:]+: *" "" allowed "${line}")
  string(REPLACE " " ";" allowed "${allowed}")
  list(APPEND _names "${name}")
  set("_allowed_${name}" "${allowed}")
endforeach()

# The layer of a path relative to src/: its longest matching folder.
function(_layer_of path out)
  set(best "")
  foreach(name IN LISTS _names)
    string(LENGTH "${name}" n)
    string(LENGTH "${best}" b)
    if(path MATCHES "^${name}/" AND n GREATER b)
      set(best "${name}")
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cc")
set(_failures "")
foreach(f IN LISTS _files)
  _layer_of("${f}" from)
  if(from STREQUAL "")
    continue()
  endif()
  file(STRINGS "${SRC}/${f}" _lines REGEX "^#include \"")
  foreach(line IN LISTS _lines)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" inc "${line}")
    _layer_of("${inc}" to)
    if(to STREQUAL "")
      continue()
    endif()
    set(ok FALSE)
    foreach(a IN LISTS "_allowed_${from}")
      if(inc STREQUAL a OR inc MATCHES "^${a}/")
        set(ok TRUE)
      endif()
    endforeach()
    if(NOT ok)
      string(APPEND _failures "\n  src/${f} (${from}) includes ${inc} (${to})")
    endif()
  endforeach()
endforeach()
if(_failures)
  message(FATAL_ERROR "Includes that point up the layers:${_failures}")
endif()
file(TOUCH "${STAMP}")
