/*
 * Hands the arguments after the program name to suitesettings::run; its answer is the exit code.
 */
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

#include "tools/suitesettings.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return suitesettings::run(app.arguments().mid(1), out, err);
}
