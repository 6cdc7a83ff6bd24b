qv_add_test(app_startup_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/program_startup_test.cpp
    LIBS qv_startup qv_demodata)
target_compile_definitions(app_startup_tests PRIVATE QV318_PATH="$<TARGET_FILE:QV318>")
add_dependencies(app_startup_tests QV318)
