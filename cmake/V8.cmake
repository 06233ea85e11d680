# V8 from Debian's libnode, unpacked by scripts/setup.sh into .deps/libnode.
set(KELP_LIBNODE_PREFIX "${CMAKE_SOURCE_DIR}/.deps/libnode/usr" CACHE PATH "Unpacked libnode prefix")
set(_v8_inc "${KELP_LIBNODE_PREFIX}/include/nodejs/deps/v8/include")
# Debian's multiarch directory of this machine, e.g. x86_64-linux-gnu.
execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH
                OUTPUT_VARIABLE _multiarch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _arch_status)
if(NOT _arch_status EQUAL 0 OR _multiarch STREQUAL "")
  message(FATAL_ERROR "dpkg-architecture failed; run scripts/setup.sh")
endif()
set(_v8_lib "${KELP_LIBNODE_PREFIX}/lib/${_multiarch}")
if(NOT EXISTS "${_v8_inc}/v8.h" OR NOT EXISTS "${_v8_lib}/libnode.so.108")
  message(FATAL_ERROR "V8 not found under ${KELP_LIBNODE_PREFIX}; run scripts/setup.sh")
endif()
add_library(v8 SHARED IMPORTED GLOBAL)
set_target_properties(v8 PROPERTIES
  IMPORTED_LOCATION "${_v8_lib}/libnode.so.108"
  IMPORTED_NO_SONAME FALSE
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_v8_inc}"
  INTERFACE_INCLUDE_DIRECTORIES "${_v8_inc}")
# The package is built without pointer compression or the sandbox, so the
# headers need no extra defines.
set(CMAKE_BUILD_RPATH "${_v8_lib}")
set(CMAKE_INSTALL_RPATH "${_v8_lib}")
