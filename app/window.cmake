# The redemption window bound to the headless engine.
qt_add_library(qv_window STATIC
    fmqv318.cpp fmqv318.h fmqv318layout.cpp
    outboxrunner.cpp outboxrunner.h
)
set(QV_VERSION_PATCH "${PROJECT_VERSION_PATCH}")
if(QV_VERSION_PATCH STREQUAL "")
    set(QV_VERSION_PATCH 0)
endif()
target_compile_definitions(qv_window PRIVATE
    QV_VERSION="${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${QV_VERSION_PATCH}")
target_include_directories(qv_window PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qv_window PUBLIC qv_voucher qv_dialogs Qt6::Widgets)
