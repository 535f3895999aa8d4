# zc_openapi(<target> <document> <namespace> [OUTPUT_NAME <name>] [CHUNKS <n>] [FLAVOR oas3|swagger2]
#            [CLIENT] [CLIENT_GROUPS])
#
# Generates the C++ frame of one API surface from its document (OpenAPI 3.0 or Swagger 2.0, YAML
# or JSON) into the build tree and builds it as the static library <target>. The generated header
# is "<this directory under src>/<name>.h" (name "api" unless OUTPUT_NAME says otherwise), in
# <namespace>. CHUNKS splits the generated sources for parallel compilation (default 1). The
# flavour follows the document's version unless FLAVOR says otherwise. CLIENT generates the
# surface's client too ("<dir>/<name>_client.h", common/openapi/client.h); CLIENT_GROUPS adds to it
# the typed operations, one group per tag of the document ("<dir>/<name>_groups.h",
# common/openapi/results.h): parameters records, readers, one result per declared status, and the
# client's own copy of the document's records.
#
#   zc_openapi(zc_uploader_api ${PROJECT_SOURCE_DIR}/api/uploader/swagger.yaml zc::uploader::api)
#   target_link_libraries(my_handlers PUBLIC zc_uploader_api)
#   #include "uploader/api/api.h"
#
# The generator runs with /usr/bin/python3 (Debian's python3-yaml and python3-jinja2).
set(ZC_OPENAPI_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/openapi/zc_openapi.py)
file(GLOB ZC_OPENAPI_TEMPLATES ${CMAKE_CURRENT_LIST_DIR}/openapi/templates/*.j2)
find_program(ZC_OPENAPI_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

function(zc_openapi target document namespace)
  cmake_parse_arguments(A "CLIENT;CLIENT_GROUPS" "OUTPUT_NAME;CHUNKS;FLAVOR" "" ${ARGN})
  if(A_CLIENT_GROUPS)
    set(A_CLIENT ON)
  endif()
  if(NOT A_OUTPUT_NAME)
    set(A_OUTPUT_NAME api)
  endif()
  if(NOT A_CHUNKS)
    set(A_CHUNKS 1)
  endif()
  if(NOT A_FLAVOR)
    set(A_FLAVOR auto)
  endif()
  get_filename_component(document ${document} ABSOLUTE)
  # Included as "<dir under src>/<name>.h" (or "<dir under the project>/<name>.h" outside src).
  file(RELATIVE_PATH include_dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(include_dir MATCHES "^\\.\\.")
    file(RELATIVE_PATH include_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  set(outputs ${out}/${A_OUTPUT_NAME}.h ${out}/${A_OUTPUT_NAME}_routes.cpp ${out}/${A_OUTPUT_NAME}_spec.cpp)
  set(client_flag)
  if(A_CLIENT)
    list(APPEND outputs ${out}/${A_OUTPUT_NAME}_client.h ${out}/${A_OUTPUT_NAME}_client.cpp)
    set(client_flag --client)
    if(A_CLIENT_GROUPS)
      list(APPEND outputs ${out}/${A_OUTPUT_NAME}_groups.h ${out}/${A_OUTPUT_NAME}_groups.cpp)
      list(APPEND client_flag --client-groups)
    endif()
  endif()
  math(EXPR last "${A_CHUNKS} - 1")
  foreach(k RANGE ${last})
    list(APPEND outputs ${out}/${A_OUTPUT_NAME}_types_${k}.cpp ${out}/${A_OUTPUT_NAME}_server_${k}.cpp)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${ZC_OPENAPI_PYTHON} ${ZC_OPENAPI_GENERATOR} --spec ${document} --namespace ${namespace}
            --out ${out} --name ${A_OUTPUT_NAME} --include-dir ${include_dir} --chunks ${A_CHUNKS}
            --flavor ${A_FLAVOR} ${client_flag}
    DEPENDS ${document} ${ZC_OPENAPI_GENERATOR} ${ZC_OPENAPI_TEMPLATES}
    COMMENT "Generating the API frame of ${document}"
    VERBATIM)
  list(FILTER outputs INCLUDE REGEX "\\.cpp$")
  zc_library(${target} SOURCES ${outputs} DEPS zc_openapi)
  if(A_CLIENT)
    target_link_libraries(${target} PUBLIC zc_openapi_client)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR})
  # Generated code: warnings of its own are the generator's to fix, not each surface's.
  target_compile_options(${target} PRIVATE -Wno-unused-variable -Wno-unused-lambda-capture)
endfunction()
