# cmake -DIN=bridge.js -DOUT=<file>.inc -P bridge_text.cmake
# Writes the bridge script as a C++ raw string literal, kBridgeTemplate, for
# bridge_script.cpp to include (only when the text changed).
file(READ ${IN} text)
set(delimiter "BRIDGE_JS")
string(FIND "${text}" ")${delimiter}\"" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's closing delimiter")
endif()
file(WRITE ${OUT}.new
  "// Generated from desktop/bridge.js. Do not edit.\n"
  "constexpr std::string_view kBridgeTemplate = R\"${delimiter}(${text})${delimiter}\";\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
