qv_add_test(app_startup_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/program_startup_test.cpp
    LIBS qv_startup qv_demodata)
