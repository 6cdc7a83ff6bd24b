# QV318 --reconcile, run as a child process against the real qhq-server.
qv_add_test(app_reconcile_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reconcile_cli_test.cpp
    LIBS qv_demodata qv_hqserver_fixture)
target_compile_definitions(app_reconcile_tests PRIVATE QV318_PATH="$<TARGET_FILE:QV318>")
add_dependencies(app_reconcile_tests QV318)
