# cmake -DMANIFEST=<file> -DOUT=<file> -P read.cmake: reads one manifest as
# the configure step does (the tests feed it broken ones).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../ReadManifest.cmake)
sorvanel_read_manifest(${MANIFEST} ${OUT})
