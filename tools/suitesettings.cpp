/*
 * Carries out the suite-settings command line. QCommandLineParser reads the options and a command
 * word, the argument count of each command is checked, and UserSettings reads or writes the
 * per-user values. The store database's connection text and password are kept under WN_BOX, the
 * password only after Encrypt with dbPasswordKey. The run command fills the user, group and rights
 * globals before SetIDRun starts the program. Misuse returns kUsage through usage(), a failed read
 * or start returns kFailed, and success returns kOk.
 */
#include "tools/suitesettings.h"

#include <QCommandLineParser>
#include <QFile>
#include <QSettings>
#include <QTextStream>

#include <termios.h>
#include <unistd.h>
#include <cstdio>

#include "core/globals.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connstr.h"
#include "platform/usersettings.h"
#include "suite/rights.h"

namespace suitesettings {
namespace {

// The fixed application and section names under which store-connection and store-password save,
// and which shownValue recognizes.
const QString kWnBox = QStringLiteral("WN_BOX");
const QString kCntSection = QStringLiteral("ADOCntStr");
const QString kPwdSection = QStringLiteral("DBPWD");

const char* const kSummary =
    "Per-user settings of the store suite, as the menu program keeps them.\n"
    "\n"
    "Commands:\n"
    "  get APP SECTION KEY            print a value\n"
    "  set APP SECTION KEY VALUE      store a value\n"
    "  delete APP SECTION KEY         remove a value\n"
    "  list [APP]                     print every value (passwords masked)\n"
    "  store-connection APPID TEXT    the store database's connection text (no password)\n"
    "  store-password APPID           its password, read from standard input or a prompt\n"
    "  run --user U --group G --rights TEXT -- COMMAND [ARGS...]\n"
    "                                 hand the user over and start a program";

// Writes the reason and a pointer to --help on the error stream and returns the usage exit code,
// so each caller can return it directly.
int usage(QTextStream& err, const QString& why) {
    err << "suite-settings: " << why << "\n"
        << "Try 'suite-settings --help'.\n";
    err.flush();
    return kUsage;
}

// A password given in a connection text would sit in the process list and the shell's
// history; it goes through store-password instead.
bool namesPassword(const QString& text) {
    // Any key that isPasswordKey accepts counts when its value is non-empty; an empty password
    // entry passes.
    const ConnText parsed(text);
    for (const auto& p : parsed.pairs())
        if (isPasswordKey(p.first) && !p.second.isEmpty()) return true;
    return false;
}

}  // namespace

// Echo is turned off and the prompt shown only when stdin is a terminal; piped input is read the
// same way, without a prompt.
std::optional<QString> readPasswordFromConsole() {
    const bool tty = ::isatty(STDIN_FILENO);
    termios saved{};
    if (tty) {
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~ECHO;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    QFile in;
    std::optional<QString> answer;
    if (in.open(stdin, QIODevice::ReadOnly)) {
        const QByteArray line = in.readLine();
        // Only an empty read at end of input gives no answer. A bare newline yields an empty
        // password once the line ends are chopped, e.g. "\r\n" becomes "".
        if (!line.isEmpty() || !in.atEnd()) {
            QString text = QString::fromUtf8(line);
            while (text.endsWith(u'\n') || text.endsWith(u'\r')) text.chop(1);
            answer = text;
        }
    }
    // Restores echo and ends the prompt's line, since the typed newline was not echoed.
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    return answer;
}

// Scrambled passwords under WN_BOX/DBPWD never show even scrambled: any non-empty value becomes
// four stars. Every other value goes through maskPassword.
QString shownValue(const QString& app, const QString& section, const QString& value) {
    if (app.compare(kWnBox, Qt::CaseInsensitive) == 0 &&
        section.compare(kPwdSection, Qt::CaseInsensitive) == 0)
        return value.isEmpty() ? QString() : QStringLiteral("****");
    return maskPassword(value);
}

int run(const QStringList& arguments, QTextStream& out, QTextStream& err,
        const PasswordReader& readPassword) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kSummary));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("run: the user ID."),
                                  QStringLiteral("U"));
    const QCommandLineOption group(
        QStringLiteral("group"), QStringLiteral("run: the user's group ID."), QStringLiteral("G"));
    const QCommandLineOption rights(
        QStringLiteral("rights"),
        QStringLiteral(
            "run: connection text of the rights database (- reads it from standard input)."),
        QStringLiteral("TEXT"));
    const QCommandLineOption ini(
        QStringLiteral("ini"),
        QStringLiteral("store-password: the settings file whose DBPWDKEY scrambles it."),
        QStringLiteral("FILE"));
    parser.addOptions({help, user, group, rights, ini});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("What to do."));

    // The parser expects a program name first, so one is put in front of the given arguments.
    if (!parser.parse(QStringList{QStringLiteral("suite-settings")} + arguments))
        return usage(err, parser.errorText());
    if (parser.isSet(help)) {
        out << parser.helpText();
        out.flush();
        return kOk;
    }
    QStringList args = parser.positionalArguments();
    if (args.isEmpty()) return usage(err, QStringLiteral("no command given"));
    const QString command = args.takeFirst();
    // Commands with a fixed argument count must match it exactly, so extra words are a usage error
    // too.
    auto expect = [&](qsizetype n) { return args.size() == n; };
    if (command != u"run" && (parser.isSet(user) || parser.isSet(group) || parser.isSet(rights)))
        return usage(err, QStringLiteral("--user, --group and --rights belong to run"));

    if (command == u"get") {
        if (!expect(3)) return usage(err, QStringLiteral("get needs APP SECTION KEY"));
        out << UserSettings::get(args[0], args[1], args[2]) << "\n";
    } else if (command == u"set") {
        if (!expect(4)) return usage(err, QStringLiteral("set needs APP SECTION KEY VALUE"));
        UserSettings::save(args[0], args[1], args[2], args[3]);
    } else if (command == u"delete") {
        if (!expect(3)) return usage(err, QStringLiteral("delete needs APP SECTION KEY"));
        UserSettings::remove(args[0], args[1], args[2]);
    } else if (command == u"list") {
        if (args.size() > 1) return usage(err, QStringLiteral("list takes at most APP"));
        // Keys read straight from the settings file come as APP/SECTION/KEY. Any with another
        // number of parts are skipped, and the APP filter ignores case.
        QSettings store(UserSettings::filePath(), QSettings::IniFormat);
        for (const QString& key : store.allKeys()) {
            const QStringList parts = key.split(u'/');
            if (parts.size() != 3) continue;
            if (!args.isEmpty() && parts[0].compare(args[0], Qt::CaseInsensitive) != 0) continue;
            out << parts.join(u' ') << " = "
                << shownValue(parts[0], parts[1], store.value(key).toString()) << "\n";
        }
    } else if (command == u"store-connection") {
        if (!expect(2)) return usage(err, QStringLiteral("store-connection needs APPID TEXT"));
        if (namesPassword(args[1]))
            return usage(err, QStringLiteral("the connection text names a password; store it "
                                             "with store-password instead"));
        UserSettings::save(kWnBox, kCntSection, args[0], args[1]);
    } else if (command == u"store-password") {
        if (!expect(1)) return usage(err, QStringLiteral("store-password needs APPID"));
        // Set before the password is scrambled: per the option's help, that file's DBPWDKEY
        // scrambles it.
        if (parser.isSet(ini)) gIniFile = parser.value(ini);
        const std::optional<QString> password = readPassword();
        // No answer from the reader is a failure rather than a usage error; an empty password is
        // still saved.
        if (!password) {
            err << "suite-settings: no password read\n";
            err.flush();
            return kFailed;
        }
        UserSettings::save(kWnBox, kPwdSection, args[0], Encrypt(*password, dbPasswordKey()));
    } else if (command == u"run") {
        // Everything after -- is positional: the first word is the program and the rest are its
        // arguments.
        if (args.isEmpty()) return usage(err, QStringLiteral("run needs -- COMMAND [ARGS...]"));
        if (!parser.isSet(user) || !parser.isSet(group) || !parser.isSet(rights))
            return usage(err, QStringLiteral("run needs --user, --group and --rights"));
        gUserID = parser.value(user);
        gGrpID = parser.value(group);
        gIDMenuCntStr = parser.value(rights);
        // With - the rights text is one line read from stdin, trimmed of surrounding blanks.
        if (gIDMenuCntStr == u"-") {
            // A text with a password stays off the command line: read it from standard input.
            QFile in;
            if (!in.open(stdin, QIODevice::ReadOnly)) return kFailed;
            gIDMenuCntStr = QString::fromUtf8(in.readLine()).trimmed();
        }
        const QString program = args.takeFirst();
        if (!SetIDRun(program, args)) {
            err << "suite-settings: cannot start " << program << "\n";
            err.flush();
            return kFailed;
        }
    } else {
        return usage(err, QStringLiteral("unknown command '%1'").arg(command));
    }
    out.flush();
    return kOk;
}

}  // namespace suitesettings
