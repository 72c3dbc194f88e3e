# Warnings as errors for the project's own code only; third-party headers come in as SYSTEM.
add_library(zel_warnings INTERFACE)
target_compile_options(zel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wnull-dereference -Wimplicit-fallthrough
  -Werror)

# zel_layer(NAME SOURCES... ) : one static library per layer, include root at the repository top.
function(zel_layer name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE zel_warnings)
  # A section a function, so that a link can place a program's hot path together (cli/).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -ffunction-sections)
  endif()
  zel_unity(${name})
endfunction()
