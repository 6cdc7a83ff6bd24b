qv_add_test(app_startup_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/program_startup_test.cpp
    LIBS qv_startup qv_demodata)
target_compile_definitions(app_startup_tests PRIVATE QV318_PATH="$<TARGET_FILE:QV318>")
add_dependencies(app_startup_tests QV318)

# QV318 on a virtual display, started as scripts/demo starts it.
qv_add_test(app_e2e_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e_test.cpp
    LIBS qv_demodata qv_startup)
add_dependencies(app_e2e_tests QV318 suite-settings)
target_compile_definitions(app_e2e_tests PRIVATE
    QV_PROGRAM_PATH="$<TARGET_FILE:QV318>"
    QV_SUITE_SETTINGS_PATH="$<TARGET_FILE:suite-settings>"
    QV_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
