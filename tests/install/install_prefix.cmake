# Installs the build into CHECK/prefix and puts the vendor libraries where an
# administrator puts them (see CMakeLists.txt).
#   cmake -DBUILD=<build> -DCHECK=<folder> -DSKF_SIM=<lib> -DCSP_SIM=<lib> -P install_prefix.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${CHECK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${CHECK}/prefix
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(drivers ${CHECK}/prefix/lib/kesta/drivers)
foreach(f SkfTokenDev.so SkfTokenDev.so.sig.b64 CspTokenDev.so CspTokenDev.so.sig.b64)
  if(NOT EXISTS ${drivers}/${f})
    message(FATAL_ERROR "not installed: ${drivers}/${f}")
  endif()
endforeach()
file(COPY_FILE ${SKF_SIM} ${drivers}/libSKFAPI20524.so)
file(MAKE_DIRECTORY ${CHECK}/vendor-lib)
file(COPY_FILE ${CSP_SIM} ${CHECK}/vendor-lib/libHTCSPApi.so)
