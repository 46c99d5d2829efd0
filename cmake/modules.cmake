# movra_module(<folder under src/> DEPS <libs...>)
# Builds every .cc of the folder except tests and fuzz targets into a static library
# named movra_<folder with / replaced by _>. New files are picked up without editing CMake.
function(movra_module folder)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cc$")
  add_library(movra_${name} STATIC ${srcs})
  target_include_directories(movra_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(movra_${name} PUBLIC ${M_DEPS})
endfunction()
