# Every target of ours gets the same warnings; third-party headers come in as system headers.
add_library(quarvell_warnings INTERFACE)
target_compile_options(quarvell_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough
  # g++ 12 at -O2 reports std::optional moves as maybe-uninitialized,
  # "literal" + std::string as overlapping copies, and null dereferences
  # inside inlined Asio code: noise that would hide real warnings.
  -Wno-maybe-uninitialized -Wno-restrict)

# quarvell_library(NAME SOURCES... DEPS ...): one static library per module.
function(quarvell_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE quarvell_warnings)
endfunction()
