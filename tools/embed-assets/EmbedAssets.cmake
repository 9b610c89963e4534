# sorvanel_embed_assets(TARGET INPUT <folder> NAMESPACE <ns> FUNCTION <name>
#                       [STAMP <file>] [DEPENDS files...])
# Makes a static library TARGET holding the brotli-compressed files of <folder>
# as `const sorvanel::desktop::AssetTable& <ns>::<name>()`, declared in
# "<name>.hpp". DEPENDS lists the files whose change re-runs the tool. Without
# STAMP the folder's files at configure time are listed too; with STAMP the
# folder is the output of a build step and only the stamp that step writes is
# watched (its file names, content-hashed, change with every edit).
function(sorvanel_embed_assets target)
  cmake_parse_arguments(A "" "INPUT;NAMESPACE;FUNCTION;STAMP" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  if(A_STAMP)
    set(_inputs ${A_STAMP})
  else()
    file(GLOB_RECURSE _inputs CONFIGURE_DEPENDS ${A_INPUT}/*)
  endif()
  add_custom_command(
    OUTPUT ${out}/${A_FUNCTION}.hpp ${out}/${A_FUNCTION}.cpp
    COMMAND sorvanel_embed_assets_tool ${A_INPUT} ${out} ${A_NAMESPACE} ${A_FUNCTION}
    DEPENDS sorvanel_embed_assets_tool ${_inputs} ${A_DEPENDS}
    COMMENT "Embedding ${A_INPUT}"
    VERBATIM)
  add_library(${target} STATIC ${out}/${A_FUNCTION}.cpp)
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC sorvanel_desktop_assets)
endfunction()
