# Fuzz targets (libFuzzer), outside the normal build and test run. In a build folder of its
# own:
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
#         -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF
#   cmake --build build-fuzz --target parse_fuzz
#   mkdir -p /tmp/parse-corpus && cp tests/data/mail/parse/*.eml \
#         tests/data/mail/parse/faults/*.eml /tmp/parse-corpus/
#   build-fuzz/parse_fuzz -max_total_time=300 -max_len=65536 /tmp/parse-corpus
# The parser's sources are compiled again here with the sanitizers and coverage
# instrumentation, so the rest of the library is not needed.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "CORVANE_BUILD_FUZZ needs clang (libFuzzer)")
endif()
set(CORVANE_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -g)
add_library(corvane_parse_fuzz_lib STATIC
  ${PROJECT_SOURCE_DIR}/src/mail/parse.cc
  ${PROJECT_SOURCE_DIR}/src/mail/body_text.cc
  ${PROJECT_SOURCE_DIR}/src/mail/mime_tree.cc
  ${PROJECT_SOURCE_DIR}/src/mail/address_list.cc
  ${PROJECT_SOURCE_DIR}/src/mail/mail_date.cc
  ${PROJECT_SOURCE_DIR}/src/mail/message_security.cc
  ${PROJECT_SOURCE_DIR}/src/mail/side_records.cc
  ${PROJECT_SOURCE_DIR}/src/mail/mbox_reader.cc
  ${PROJECT_SOURCE_DIR}/src/platform/file_system.cc
  ${PROJECT_SOURCE_DIR}/src/mail/auth_results.cc
  ${PROJECT_SOURCE_DIR}/src/mail/einvoice.cc
  ${PROJECT_SOURCE_DIR}/src/core/charset.cc
  ${PROJECT_SOURCE_DIR}/src/core/gmime_init.cc
  ${PROJECT_SOURCE_DIR}/src/core/mime_header.cc
  ${PROJECT_SOURCE_DIR}/src/core/random.cc
  ${PROJECT_SOURCE_DIR}/src/core/encoding.cc
  ${PROJECT_SOURCE_DIR}/src/core/json.cc
  ${PROJECT_SOURCE_DIR}/src/core/secret.cc
  ${PROJECT_SOURCE_DIR}/src/core/time.cc
  ${PROJECT_SOURCE_DIR}/src/core/unicode.cc)
target_include_directories(corvane_parse_fuzz_lib PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(corvane_parse_fuzz_lib PUBLIC ${CORVANE_FUZZ_FLAGS}
                       PRIVATE -fsanitize=fuzzer-no-link)
target_link_options(corvane_parse_fuzz_lib PUBLIC -fsanitize=address,undefined)
target_link_libraries(corvane_parse_fuzz_lib PUBLIC corvane_deps ${LIBXML2_LINK_LIBRARIES})

add_executable(parse_fuzz ${PROJECT_SOURCE_DIR}/tests/mail/parse_fuzz.cc)
target_compile_options(parse_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(parse_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(parse_fuzz PRIVATE corvane_parse_fuzz_lib)
set_target_properties(parse_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

add_executable(mbox_reader_fuzz ${PROJECT_SOURCE_DIR}/tests/mail/mbox_reader_fuzz.cc)
target_compile_options(mbox_reader_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(mbox_reader_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(mbox_reader_fuzz PRIVATE corvane_parse_fuzz_lib)
set_target_properties(mbox_reader_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
