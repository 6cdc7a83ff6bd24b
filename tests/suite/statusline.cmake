qv_add_test(statusline_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/statusline_test.cpp LIBS qv_suite WIDGETS)
