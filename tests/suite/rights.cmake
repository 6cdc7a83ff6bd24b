qv_add_test(suite_rights_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/rights_test.cpp ${CMAKE_SOURCE_DIR}/tests/db/dbfixture.h
    LIBS qv_suite WIDGETS)
