# The PST reader's files, which the fuzz target pst_fuzz links (in fuzz/ with libFuzzer,
# and as pst_fuzz_replay in every build): named one by one, since the rest of src/pst/
# converts, stores and migrates and would pull in the whole program; with the two small
# modules the reader uses.
set(PST_READER_SOURCES)
foreach(reader ndb data_tree ltp text_decoding rtf archive item body)
  list(APPEND PST_READER_SOURCES ${PROJECT_SOURCE_DIR}/src/pst/${reader}.cc)
endforeach()
list(APPEND PST_READER_SOURCES ${PROJECT_SOURCE_DIR}/src/core/unicode.cc
     ${PROJECT_SOURCE_DIR}/src/platform/file_system.cc)
