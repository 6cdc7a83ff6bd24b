qv_add_test(window_tests
    SOURCES window_test.cpp window_startup_test.cpp window_outbox_test.cpp window_clerk_test.cpp
    window_hq_test.cpp window_access_test.cpp
    window_fixture.h
    LIBS qv_window qv_program qv_voucher_fixture Qt6::Test Qt6::PrintSupport WIDGETS)
target_compile_definitions(window_tests PRIVATE QV_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
