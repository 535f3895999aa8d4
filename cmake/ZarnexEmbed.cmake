# zc_embed_files(OUT <generated .cpp> NAMESPACE <ns> FUNCTION <name> FILES <files...>)
# Generates a source file that defines
#   std::span<const zc::pg::EmbeddedFile> <ns>::<name>();
# holding each file's name (without directories) and content, in the order given. The source is
# regenerated when a file changes.
set(ZC_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(zc_embed_files)
  cmake_parse_arguments(A "" "OUT;NAMESPACE;FUNCTION" "FILES" ${ARGN})
  string(REPLACE ";" "|" files "${A_FILES}")
  add_custom_command(OUTPUT ${A_OUT}
    COMMAND ${CMAKE_COMMAND} -DOUT=${A_OUT} -DNAMESPACE=${A_NAMESPACE} -DFUNCTION=${A_FUNCTION}
            "-DFILES=${files}" -P ${ZC_EMBED_SCRIPT}
    DEPENDS ${A_FILES} ${ZC_EMBED_SCRIPT}
    COMMENT "Embedding ${A_FUNCTION}"
    VERBATIM)
endfunction()

# zc_embed_compressed(OUT <generated .cpp> NAMESPACE <ns> FUNCTION <name> BASE <dir> FILES <files...>)
# Generates a source file that defines
#   const std::map<std::string, std::string_view, std::less<>>& <ns>::<name>();
# mapping each file's path below BASE ("assets/reports/x.sql", slashes) to its gzip-compressed
# bytes (RFC 1952). The source is regenerated when a file changes.
set(ZC_EMBED_COMPRESSED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_compressed.cmake)

function(zc_embed_compressed)
  cmake_parse_arguments(A "" "OUT;NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  string(REPLACE ";" "|" files "${A_FILES}")
  add_custom_command(OUTPUT ${A_OUT}
    COMMAND ${CMAKE_COMMAND} -DOUT=${A_OUT} -DNAMESPACE=${A_NAMESPACE} -DFUNCTION=${A_FUNCTION} -DBASE=${A_BASE}
            "-DFILES=${files}" -P ${ZC_EMBED_COMPRESSED_SCRIPT}
    DEPENDS ${A_FILES} ${ZC_EMBED_COMPRESSED_SCRIPT}
    COMMENT "Embedding ${A_FUNCTION}"
    VERBATIM)
endfunction()
