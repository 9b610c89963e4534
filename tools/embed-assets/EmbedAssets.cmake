# sorvanel_embed_assets(TARGET INPUT <folder> NAMESPACE <ns> FUNCTION <name> [DEPENDS files...])
# Makes a static library TARGET holding the brotli-compressed files of <folder>
# as `const sorvanel::desktop::AssetTable& <ns>::<name>()`, declared in
# "<name>.hpp". DEPENDS lists the files whose change re-runs the tool (the
# folder's current files are always listed).
function(sorvanel_embed_assets target)
  cmake_parse_arguments(A "" "INPUT;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  file(GLOB_RECURSE _inputs CONFIGURE_DEPENDS ${A_INPUT}/*)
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
