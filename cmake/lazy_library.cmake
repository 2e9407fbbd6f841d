# talvir_lazy_library(<target> <define> <pkg-config module>)
# The module's headers for <target>, but not its library: the program does
# not name it (it is not mapped at start-up) and base/lazy_library.h opens
# it at first use by the name <define> gives, the SONAME of the library the
# module links (read here, so the one built against is the one opened).
function(talvir_lazy_library target define module)
  pkg_check_modules(${define}_PC REQUIRED ${module})
  list(GET ${define}_PC_LINK_LIBRARIES 0 file)
  execute_process(COMMAND readelf -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
  string(REGEX MATCH "Library soname: \\[([^]]+)\\]" found "${dynamic}")
  if(failed OR NOT found)
    message(FATAL_ERROR "no SONAME in ${file} (of ${module})")
  endif()
  target_compile_definitions(${target} PRIVATE ${define}="${CMAKE_MATCH_1}")
  target_include_directories(${target} SYSTEM PUBLIC ${${define}_PC_INCLUDE_DIRS})
  target_compile_options(${target} PUBLIC ${${define}_PC_CFLAGS_OTHER})
  # The sonames the package must depend on, one a line, for scripts/package.sh.
  set_property(GLOBAL APPEND PROPERTY TALVIR_LAZY_SONAMES ${CMAKE_MATCH_1})
endfunction()

# Written once every folder has named its libraries.
function(talvir_write_lazy_sonames)
  get_property(sonames GLOBAL PROPERTY TALVIR_LAZY_SONAMES)
  list(REMOVE_DUPLICATES sonames)
  list(JOIN sonames "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/lazy-sonames.txt "${text}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL talvir_write_lazy_sonames)
