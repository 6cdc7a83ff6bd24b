qv_add_test(suite_aplog_catalog_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/aplog_catalog_test.cpp ${CMAKE_SOURCE_DIR}/tests/db/dbfixture.h
    LIBS qv_suite)
