# QV318 --batch, run as a child process on SQLite and PostgreSQL stores.
qv_add_test(app_batch_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/batch_cli_test.cpp
    LIBS qv_demodata qv_hqserver_fixture)
target_compile_definitions(app_batch_tests PRIVATE QV318_PATH="$<TARGET_FILE:QV318>")
add_dependencies(app_batch_tests QV318)
