/*
 * Loads the command server's settings in layers: built-in member defaults, then a key = value
 * file, then QHQ_* environment variables, then --listen and --port. A table of bindings ties each
 * file key and environment name to a target. Text and list settings write their member at once;
 * integers go into qint64 working copies, checked against each key's range. Cross-checks then run
 * on the networks, TLS, buffer size and shared code. The integer members are copied from the
 * working values only after every check has passed.
 */
#include "hqlink/server/config.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QRegularExpression>

namespace {

const char* const kDefaultConfig = "/etc/qhq-server/qhq-server.conf";

// Shortest access code accepted on an address the network can reach.
constexpr qsizetype kMinNetworkCodeChars = 16;

// Parses the trimmed text as a 64-bit integer and accepts it only inside [lo, hi]; on failure
// `out` is left untouched. Example: " 70000" with hi 65535 gives false.
bool toInt(const QString& text, int lo, qint64 hi, qint64& out) {
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    if (!ok || v < lo || v > hi) return false;
    out = v;
    return true;
}

// One setting's names in the file and the environment; lo and hi bound Int values only.
struct Key {
    const char* file;  // group/key in the configuration file
    const char* env;   // environment variable
    enum Kind { Text, Int, List } kind;
    qint64 lo, hi;
};

// A list setting: names or networks separated by commas or blanks.
QStringList splitList(const QString& text) {
    // Built once; any run of commas and whitespace separates, and empty pieces are dropped, so "a,
    // b,,c" gives a, b, c.
    static const QRegularExpression sep(QStringLiteral("[,\\s]+"));
    return text.split(sep, Qt::SkipEmptyParts);
}

// The configuration file: "[group]" lines and "key = value" lines, read as "group/key".
// A value is everything after the first "=" to the end of the line, blanks around it dropped;
// ";" and "#" inside it are part of it (access codes and passwords may hold them). An outer
// pair of double quotes is removed, nothing inside is interpreted. Whole lines starting with
// ";" or "#" are comments. Later lines win.
bool readConfigFile(const QString& path, QHash<QString, QString>& values, QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read configuration file ") + path;
        return false;
    }
    QByteArray text = file.readAll();
    if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);  // a byte-order mark from an editor
    QString group;
    int number = 0;
    // Splits on '\n' only; a '\r' left by CRLF line ends is removed by trimmed() below.
    for (const QByteArray& raw : text.split('\n')) {
        // Every line is counted, blank and comment lines included, so the numbers in messages
        // match the file.
        ++number;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']')) {
                error =
                    QStringLiteral("%1 line %2: a group needs its closing ]").arg(path).arg(number);
                return false;
            }
            // The name between the brackets, blanks dropped: "[ server ]" gives "server"; "[]"
            // clears the group, so the keys after it are stored without one.
            group = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Rejects both a line with no "=" and one that starts with "=" (an empty key).
        if (eq <= 0) {
            error = QStringLiteral("%1 line %2: not \"key = value\"").arg(path).arg(number);
            return false;
        }
        QString value = line.mid(eq + 1).trimmed();
        // Quotes are removed only when both ends carry one; a value that is just one '"' is kept
        // as it is.
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
            value = value.mid(1, value.size() - 2);
        const QString key = line.left(eq).trimmed();
        // Keys outside any group are stored bare, so they never match the bindings' "group/key"
        // names; insert lets a later duplicate replace an earlier one.
        values.insert(group.isEmpty() ? key : group + u'/' + key, value);
    }
    return true;
}

}  // namespace

// Functions a store's statement may call: aggregates and plain text, number and date
// functions (type names too, for casts with a length).
QStringList ServerConfig::defaultFunctions() {
    // One blank-separated string, split by splitList into one entry per name.
    return splitList(QStringLiteral(
        "count sum min max avg coalesce nullif greatest least upper lower trim ltrim rtrim btrim "
        "substr substring left right length char_length octet_length position strpos replace "
        "lpad rpad concat concat_ws to_char to_date to_timestamp to_number date_trunc "
        "date_part extract now abs round trunc floor ceil ceiling mod "
        "varchar char character numeric decimal timestamp time interval"));
}

QString ServerConfig::usage() {
    return QStringLiteral(
        "usage: qhq-server [--config FILE] [--listen ADDRESS] [--port PORT]\n"
        "  FILE defaults to $QHQ_CONFIG, else /etc/qhq-server/qhq-server.conf when present.\n"
        "  PORT 0 picks a free port; the chosen address and port are printed on stdout.\n");
}

// args[0] is skipped as the program name. --help returns true at once, with helpOnly set and
// nothing else read or checked.
bool ServerConfig::load(const QStringList& args, QString& error, bool& helpOnly) {
    helpOnly = false;
    QString listenArg, portArg;
    configFile = qEnvironmentVariable("QHQ_CONFIG");
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args.at(i);
        // Takes the argument after the option; false when the option is the last argument.
        auto next = [&](QString& into) {
            if (i + 1 >= args.size()) return false;
            into = args.at(++i);
            return true;
        };
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            helpOnly = true;
            return true;
        } else if (a == QLatin1String("--config")) {
            // The comma expression stores the message and then returns false.
            if (!next(configFile)) return error = QStringLiteral("--config needs a file"), false;
        } else if (a == QLatin1String("--listen")) {
            if (!next(listenArg)) return error = QStringLiteral("--listen needs an address"), false;
        } else if (a == QLatin1String("--port")) {
            if (!next(portArg)) return error = QStringLiteral("--port needs a number"), false;
        } else {
            error = QStringLiteral("unknown option: ") + a;
            return false;
        }
    }
    // The default path is used only when neither QHQ_CONFIG nor --config named a file and that
    // path exists; a named file that cannot be opened fails in readConfigFile.
    if (configFile.isEmpty() && QFileInfo::exists(QLatin1String(kDefaultConfig)))
        configFile = QLatin1String(kDefaultConfig);

    // Exactly one of text, number and list is used, chosen by key.kind; the others stay null.
    struct Binding {
        Key key;
        QString* text;
        qint64* number;
        QStringList* list = nullptr;
    };
    // tls/required is read as text so that spellings such as "yes" or "on" pass the layers; it is
    // turned back into the bool after all of them.
    QString tlsRequiredText = tlsRequired ? QStringLiteral("true") : QStringLiteral("false");
    // Integer settings start from the current members; the two per-store/per-address values start
    // at -1 to mean "not given", which the resolution near the end relies on.
    qint64 port64 = port, frame = maxFrameBytes, idle = idleTimeoutSec, clients = maxClients,
           queued = maxQueuedFrames, workers = dbWorkers, dbPort64 = dbPort,
           stmtTimeout = statementTimeoutSec, shutdownWait = shutdownWaitSec,
           greetTimeout = greetingTimeoutSec, preGreeting = preGreetingBytes,
           strangers = maxStrangers, strangersPerAddress = maxStrangersPerAddress,
           beforeBlock = failuresBeforeBlock, block = blockSec, workersPerAddr = -1,
           workersPerStore64 = -1, buffered = maxBufferedBytes,
           beforeLockdown = failuresBeforeLockdown, maxWait = maxWaitSec,
           perStore = maxConnectionsPerStore;
    // Collects the setting under its old name; it is mapped onto sharedCode once all layers are
    // read.
    QString oldAccessCode;
    const Binding bindings[] = {
        {{"server/listen", "QHQ_LISTEN", Key::Text, 0, 0}, &listenAddress, nullptr},
        {{"server/port", "QHQ_PORT", Key::Int, 0, 65535}, nullptr, &port64},
        {{"server/shared_code", "QHQ_SHARED_CODE", Key::Text, 0, 0}, &sharedCode, nullptr},
        {{"server/access_code", "QHQ_ACCESS_CODE", Key::Text, 0, 0}, &oldAccessCode, nullptr},
        {{"server/max_frame_bytes", "QHQ_MAX_FRAME_BYTES", Key::Int, 64, 256LL << 20},
         nullptr,
         &frame},
        {{"server/idle_timeout_sec", "QHQ_IDLE_TIMEOUT_SEC", Key::Int, 1, 86400}, nullptr, &idle},
        {{"server/max_clients", "QHQ_MAX_CLIENTS", Key::Int, 1, 100000}, nullptr, &clients},
        {{"server/max_connections_per_store", "QHQ_MAX_CONNECTIONS_PER_STORE", Key::Int, 1, 100000},
         nullptr,
         &perStore},
        {{"server/max_queued_frames", "QHQ_MAX_QUEUED_FRAMES", Key::Int, 1, 10000},
         nullptr,
         &queued},
        {{"server/db_workers", "QHQ_DB_WORKERS", Key::Int, 1, 256}, nullptr, &workers},
        {{"server/db_workers_per_store", "QHQ_DB_WORKERS_PER_STORE", Key::Int, 0, 256},
         nullptr,
         &workersPerStore64},
        {{"server/db_workers_per_address", "QHQ_DB_WORKERS_PER_ADDRESS", Key::Int, 0, 256},
         nullptr,
         &workersPerAddr},
        {{"server/max_buffered_bytes", "QHQ_MAX_BUFFERED_BYTES", Key::Int, 1 << 20, 64LL << 30},
         nullptr,
         &buffered},
        {{"server/statement_timeout_sec", "QHQ_STATEMENT_TIMEOUT_SEC", Key::Int, 0, 86400},
         nullptr,
         &stmtTimeout},
        {{"server/max_wait_sec", "QHQ_MAX_WAIT_SEC", Key::Int, 0, 3600}, nullptr, &maxWait},
        {{"server/shutdown_wait_sec", "QHQ_SHUTDOWN_WAIT_SEC", Key::Int, 0, 3600},
         nullptr,
         &shutdownWait},
        {{"server/greeting_timeout_sec", "QHQ_GREETING_TIMEOUT_SEC", Key::Int, 1, 3600},
         nullptr,
         &greetTimeout},
        {{"server/pre_greeting_bytes", "QHQ_PRE_GREETING_BYTES", Key::Int, 64, 1 << 20},
         nullptr,
         &preGreeting},
        {{"server/max_strangers", "QHQ_MAX_STRANGERS", Key::Int, 1, 100000}, nullptr, &strangers},
        {{"server/max_strangers_per_address", "QHQ_MAX_STRANGERS_PER_ADDRESS", Key::Int, 1, 100000},
         nullptr,
         &strangersPerAddress},
        {{"server/failures_before_block", "QHQ_FAILURES_BEFORE_BLOCK", Key::Int, 1, 100000},
         nullptr,
         &beforeBlock},
        {{"server/block_sec", "QHQ_BLOCK_SEC", Key::Int, 1, 86400 * 7}, nullptr, &block},
        {{"server/failures_before_lockdown", "QHQ_FAILURES_BEFORE_LOCKDOWN", Key::Int, 1, 10000000},
         nullptr,
         &beforeLockdown},
        {{"server/allow", "QHQ_ALLOW", Key::List, 0, 0}, nullptr, nullptr, &allow},
        {{"policy/statements", "QHQ_POLICY_STATEMENTS", Key::List, 0, 0},
         nullptr,
         nullptr,
         &policyStatements},
        {{"policy/write_tables", "QHQ_POLICY_WRITE_TABLES", Key::List, 0, 0},
         nullptr,
         nullptr,
         &policyWriteTables},
        {{"policy/read_tables", "QHQ_POLICY_READ_TABLES", Key::List, 0, 0},
         nullptr,
         nullptr,
         &policyReadTables},
        {{"policy/functions", "QHQ_POLICY_FUNCTIONS", Key::List, 0, 0},
         nullptr,
         nullptr,
         &policyFunctions},
        {{"database/host", "QHQ_DB_HOST", Key::Text, 0, 0}, &dbHost, nullptr},
        {{"database/port", "QHQ_DB_PORT", Key::Int, 1, 65535}, nullptr, &dbPort64},
        {{"database/name", "QHQ_DB_NAME", Key::Text, 0, 0}, &dbName, nullptr},
        {{"database/user", "QHQ_DB_USER", Key::Text, 0, 0}, &dbUser, nullptr},
        {{"database/password", "QHQ_DB_PASSWORD", Key::Text, 0, 0}, &dbPassword, nullptr},
        {{"database/options", "QHQ_DB_OPTIONS", Key::Text, 0, 0}, &dbOptions, nullptr},
        {{"log/file", "QHQ_LOG_FILE", Key::Text, 0, 0}, &logFile, nullptr},
        {{"tls/certificate", "QHQ_TLS_CERTIFICATE", Key::Text, 0, 0}, &tlsCertificate, nullptr},
        {{"tls/key", "QHQ_TLS_KEY", Key::Text, 0, 0}, &tlsKey, nullptr},
        {{"tls/required", "QHQ_TLS_REQUIRED", Key::Text, 0, 0}, &tlsRequiredText, nullptr},
    };

    // A Text or List value always applies; an Int value fails with a message naming the file key
    // and its source, either the file path or the environment variable.
    auto apply = [&](const Binding& b, const QString& value, const QString& where) {
        if (b.key.kind == Key::Text) {
            *b.text = value;
            return true;
        }
        if (b.key.kind == Key::List) {
            *b.list = splitList(value);
            return true;
        }
        // The key's lo bounds fit in an int, so the narrowing here keeps them whole.
        if (toInt(value, int(b.key.lo), b.key.hi, *b.number)) return true;
        error = QStringLiteral("bad value for %1 (%2)").arg(QLatin1String(b.key.file), where);
        return false;
    };

    // The file is applied before the environment so that environment values override it.
    if (!configFile.isEmpty()) {
        QHash<QString, QString> file;
        if (!readConfigFile(configFile, file, error)) return false;
        for (const Binding& b : bindings) {
            // Keys absent from the file leave the value from the defaults.
            const auto it = file.constFind(QLatin1String(b.key.file));
            if (it != file.cend() && !apply(b, it.value(), configFile)) return false;
        }
    }
    for (const Binding& b : bindings) {
        // A variable that is set but empty clears a Text setting, empties a List and fails an Int,
        // since empty text is no number.
        if (qEnvironmentVariableIsSet(b.key.env) &&
            !apply(b, qEnvironmentVariable(b.key.env), QLatin1String(b.key.env)))
            return false;
    }
    // The command line wins last; an empty --listen value leaves the earlier address in place.
    if (!listenArg.isEmpty()) listenAddress = listenArg;
    // --port takes the same range as the file, 0 included (any free port).
    if (!portArg.isEmpty() && !toInt(portArg, 0, 65535, port64)) {
        error = QStringLiteral("bad --port ") + portArg;
        return false;
    }
    // The old name of the shared code still works, so an upgrade does not lock stores out.
    if (!oldAccessCode.isEmpty()) {
        // The old value is used only when no layer set the new name; either way a warning goes
        // into `warnings`.
        if (sharedCode.isEmpty()) {
            sharedCode = oldAccessCode;
            warnings << QStringLiteral(
                "server/access_code (QHQ_ACCESS_CODE) is read as server/shared_code: stores "
                "greeting with it may read but no longer change tk_i; give each store its own "
                "code (qhq-server stores add ID)");
        } else {
            warnings << QStringLiteral(
                "server/access_code (QHQ_ACCESS_CODE) ignored: server/shared_code is set");
        }
    }
    // Every allow entry must parse as a subnet; parseSubnet marks a failure with a null address.
    for (const QString& net : std::as_const(allow)) {
        if (QHostAddress::parseSubnet(net).first.isNull()) {
            error = QStringLiteral("bad network in server/allow: ") + net;
            return false;
        }
    }
    // Case-insensitive, blanks dropped; empty counts as false, and any other word is an error.
    const QString required = tlsRequiredText.trimmed().toLower();
    if (required == QLatin1String("true") || required == QLatin1String("yes") ||
        required == QLatin1String("1") || required == QLatin1String("on")) {
        tlsRequired = true;
    } else if (required == QLatin1String("false") || required == QLatin1String("no") ||
               required == QLatin1String("0") || required == QLatin1String("off") ||
               required.isEmpty()) {
        tlsRequired = false;
    } else {
        error = QStringLiteral("bad value for tls/required (true or false): ") + tlsRequiredText;
        return false;
    }
    // The certificate and key must both be set or both empty.
    if (tlsCertificate.isEmpty() != tlsKey.isEmpty()) {
        error = QStringLiteral("tls/certificate and tls/key go together: set both or neither");
        return false;
    }
    // Requiring TLS is an error unless both files are set.
    if (tlsRequired && tlsCertificate.isEmpty()) {
        error = QStringLiteral("tls/required needs tls/certificate and tls/key");
        return false;
    }
    // The global buffer must hold at least one largest frame; otherwise one full frame could never
    // fit.
    if (buffered < frame) {
        error = QStringLiteral("server/max_buffered_bytes must be at least server/max_frame_bytes");
        return false;
    }
    // The code every store ships with is no secret, and any short code falls to guessing
    // within hours: a server reachable from the network needs a long one. Blanks around a code
    // (an environment value written with one) do not make it another code.
    const QHostAddress listenOn(listenAddress);
    // The check applies only when a shared code is set and the listen address parses as a literal
    // address that is not loopback.
    if (!sharedCode.isEmpty() && !listenOn.isNull() && !listenOn.isLoopback()) {
        const QString code = sharedCode.trimmed();
        // The built-in code is refused outright on such an address, whatever its length.
        if (code == QLatin1String(hqproto::kDefaultAccessCode)) {
            error = QStringLiteral(
                        "refusing to listen on %1 with the built-in access code as the shared "
                        "code (server/shared_code, or its old name server/access_code): give "
                        "each store its own code (qhq-server stores add ID) and leave the "
                        "shared code unset, or set a long random one, or listen on a loopback "
                        "address")
                        .arg(listenAddress);
            return false;
        }
        // A code shorter than kMinNetworkCodeChars is refused: for example 12 characters fails and
        // 16 passes.
        if (code.size() < kMinNetworkCodeChars) {
            error = QStringLiteral(
                        "refusing to listen on %1 with a shared code of %2 characters: "
                        "server/shared_code (or its old name server/access_code) needs at least "
                        "%3 on a network address (e.g. openssl rand -hex 24), or listen on a "
                        "loopback address")
                        .arg(listenAddress)
                        .arg(code.size())
                        .arg(kMinNetworkCodeChars);
            return false;
        }
    }
    // Every check has passed, so the integer working values reach the members; each range bound
    // above fits in an int.
    port = int(port64);
    statementTimeoutSec = int(stmtTimeout);
    maxWaitSec = int(maxWait);
    shutdownWaitSec = int(shutdownWait);
    greetingTimeoutSec = int(greetTimeout);
    preGreetingBytes = preGreeting;
    maxStrangers = int(strangers);
    maxStrangersPerAddress = int(strangersPerAddress);
    failuresBeforeBlock = int(beforeBlock);
    blockSec = int(block);
    maxFrameBytes = frame;
    idleTimeoutSec = int(idle);
    maxClients = int(clients);
    maxQueuedFrames = int(queued);
    dbWorkers = int(workers);
    // The per-address setting of earlier versions is the per-store one's old name.
    dbWorkersPerStore =
        int(workersPerStore64 >= 0 ? workersPerStore64 : qMax<qint64>(0, workersPerAddr));
    maxConnectionsPerStore = int(perStore);
    maxBufferedBytes = buffered;
    failuresBeforeLockdown = int(beforeLockdown);
    dbPort = int(dbPort64);
    return true;
}

// A positive setting is capped at the pool size; 0 means all but one, but at least one. Example
// with 4 workers: setting 10 gives 4, setting 0 gives 3; with 1 worker, 0 gives 1.
int ServerConfig::workersPerStore() const {
    if (dbWorkersPerStore > 0) return qMin(dbWorkersPerStore, dbWorkers);
    return qMax(1, dbWorkers - 1);
}
