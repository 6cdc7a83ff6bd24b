/*
 * Test entry point that builds the Qt application object before running every Google Test; it is a
 * QApplication when QV_TEST_WIDGETS is defined.
 */
#include <gtest/gtest.h>

#ifdef QV_TEST_WIDGETS
#include <QApplication>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

int main(int argc, char** argv) {
    // Keeps any platform already set and otherwise uses offscreen, so widget tests run without a
    // display; this must happen before the application is constructed.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    TestApp app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
