# pellomira_embed(TARGET target NAMESPACE ns FILES name=path ...): compiles the files into the
# target as a lookup function `std::string_view ns::EmbeddedFile(std::string_view name)`.
function(pellomira_embed)
  cmake_parse_arguments(ARG "" "TARGET;NAMESPACE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_embedded.cc)
  set(deps)
  set(args)
  foreach(entry IN LISTS ARG_FILES)
    string(REPLACE "=" ";" parts ${entry})
    list(GET parts 1 path)
    list(APPEND deps ${path})
    list(APPEND args ${entry})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ARG_NAMESPACE} "-DENTRIES=${args}"
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${out})
endfunction()
