# Every target of ours gets the same warnings; third-party headers come in as system headers.
add_library(quarvell_warnings INTERFACE)
target_compile_options(quarvell_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough
  # g++ 12 reports std::optional members as maybe-uninitialized in moves it
  # cannot follow; the reports are noise that would hide real warnings.
  -Wno-maybe-uninitialized)

# quarvell_library(NAME SOURCES... DEPS ...): one static library per module.
function(quarvell_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE quarvell_warnings)
endfunction()
