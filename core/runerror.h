#pragma once

#include <QString>
#include <exception>
#include <utility>

// A failing step of an operation: a number and a description (database faults carry the
// driver's code and text).
class RunError : public std::exception {
public:
    RunError(long number, QString description)
        : m_number(number), m_description(std::move(description)), m_what(m_description.toUtf8()) {}

    long number() const { return m_number; }
    const QString& description() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    long m_number;
    QString m_description;
    QByteArray m_what;
};

// Common run-error numbers.
enum : long {
    kErrInvalidCall = 5,  // invalid procedure call or argument
    kErrFileNotFound = 53,
    kErrFileAccess = 75,      // path/file access error
    kErrInternal = 440,       // fault raised by the platform underneath
    kErrNotConnected = 3709,  // operation on a closed connection
};

// Beep, one record in the error file, a warning box naming the operation, pointer back.
void ReportRunError(const QString& name, const RunError& error);
// The silent form: the error file record only.
void LogRunError(const QString& name, const RunError& error);

// The message of an error record without its stamp line.
QString runErrorMessage(const QString& name, const RunError& error);

RunError toRunError(const std::exception& e);

// Runs an operation's body; a failing step ends it and is reported under the operation's
// fixed name. Gives true when the body ran to its end.
template <typename F>
bool runGuarded(const QString& name, F&& body) {
    try {
        body();
        return true;
    } catch (const RunError& e) {
        ReportRunError(name, e);
    } catch (const std::exception& e) {
        ReportRunError(name, toRunError(e));
    }
    return false;
}

// The same for logging and data-access routines: the fault is recorded, never shown.
template <typename F>
bool runLogged(const QString& name, F&& body) {
    try {
        body();
        return true;
    } catch (const RunError& e) {
        LogRunError(name, e);
    } catch (const std::exception& e) {
        LogRunError(name, toRunError(e));
    }
    return false;
}

// One step of a routine that must never disturb its caller: a fault is skipped.
template <typename F>
void skipFault(F&& step) {
    try {
        step();
    } catch (...) {
    }
}
