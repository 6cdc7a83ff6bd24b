# The program QV318: the start sequence (headless, tested in-process) and the executable.
qt_add_library(qv_startup STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/startup.cpp ${CMAKE_CURRENT_SOURCE_DIR}/startup.h
    ${CMAKE_CURRENT_SOURCE_DIR}/singleinstance.cpp ${CMAKE_CURRENT_SOURCE_DIR}/singleinstance.h
)
target_link_libraries(qv_startup PUBLIC qv_suite qv_db qv_core qv_platform Qt6::Core)

qt_add_library(qv_program STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/program.cpp ${CMAKE_CURRENT_SOURCE_DIR}/program.h
    ${CMAKE_CURRENT_SOURCE_DIR}/reconcilecli.cpp ${CMAKE_CURRENT_SOURCE_DIR}/reconcilecli.h
    ${CMAKE_CURRENT_SOURCE_DIR}/batchcli.cpp ${CMAKE_CURRENT_SOURCE_DIR}/batchcli.h)
target_compile_definitions(qv_program PRIVATE QV318_VERSION="${PROJECT_VERSION}")
target_link_libraries(qv_program PUBLIC qv_window qv_startup qv_dialogs Qt6::Widgets)
qt_add_executable(QV318 ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(QV318 PRIVATE qv_program)
set_target_properties(QV318 PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The demo store's data (scripts/demo, the end-to-end test, the start-up benchmark).
qt_add_library(qv_demodata STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/demo/demodata.cpp ${CMAKE_CURRENT_SOURCE_DIR}/demo/demodata.h)
target_link_libraries(qv_demodata PUBLIC qv_suite qv_db qv_core qv_platform Qt6::Core Qt6::Sql)
qt_add_executable(qv-demo-data ${CMAKE_CURRENT_SOURCE_DIR}/demo/main.cpp)
target_link_libraries(qv-demo-data PRIVATE qv_demodata)
set_target_properties(qv-demo-data PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
