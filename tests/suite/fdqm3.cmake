qv_add_test(suite_fdqm3_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fdqm3_test.cpp ${CMAKE_SOURCE_DIR}/tests/db/dbfixture.h
    LIBS qv_suite)
