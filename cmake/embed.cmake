# Built-in files as string constants of a generated source.
#
#   embed_files(TARGET korvane OUTPUT rest_files.cpp NAMESPACE korvane::rest::content::builtin
#               FILES openapi_yaml rest/openapi.yaml index_html rest/index.html)
#
# defines `extern const std::string_view openapi_yaml` (and so on) in that namespace, holding the
# file's bytes exactly; users declare what they use. The source is regenerated when a file changes.
if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: OUT, NAMESPACE and ENTRIES (name|path|name|path...) come from the command line.
  string(REPLACE "|" ";" ENTRIES "${ENTRIES}")
  set(text "// Generated from the embedded files; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
  list(LENGTH ENTRIES count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ENTRIES ${i} name)
    list(GET ENTRIES ${j} path)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(REGEX REPLACE "(('[^']+',){16})" "\\1\n    " bytes "${bytes}")
    string(APPEND text "namespace {\nconstexpr char ${name}_bytes[${size} + 1] = {\n    ${bytes}'\\0'};\n}\n"
                       "extern const std::string_view ${name}{${name}_bytes, ${size}};\n")
  endforeach()
  string(APPEND text "}  // namespace ${NAMESPACE}\n")
  file(WRITE "${OUT}.tmp" "${text}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(KORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(embed_files)
  cmake_parse_arguments(ARG "" "TARGET;OUTPUT;NAMESPACE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT})
  set(entries)
  set(depends)
  list(LENGTH ARG_FILES count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_FILES ${i} name)
    list(GET ARG_FILES ${j} path)
    get_filename_component(path ${path} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND entries ${name} ${path})
    list(APPEND depends ${path})
  endforeach()
  list(JOIN entries "|" joined)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${ARG_NAMESPACE} "-DENTRIES=${joined}"
            -P ${KORVANE_EMBED_SCRIPT}
    DEPENDS ${depends} ${KORVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_OUTPUT}" VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
