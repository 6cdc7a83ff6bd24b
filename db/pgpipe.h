#pragma once

#include <libpq-fe.h>

#include <QHash>
#include <QList>
#include <QString>
#include <QVariantList>

#include "db/sqlrecordset.h"

// Several statements of one transaction sent to PostgreSQL in one exchange, on the session
// under Qt's driver (libpq's pipeline mode): BEGIN with the transaction's first statement, and
// the transaction's last changes with its COMMIT. Qt's driver sends a statement and waits for
// its answer before the next; on a store each wait is a trip to the server and back.
//
// Statements run as prepared statements of this session once their shape has been prepared;
// a new shape runs as given the first time and is prepared (outside any transaction) at the
// start of the next exchange that begins a transaction. A shape the server will not prepare
// runs as given from then on.
//
// Values go as Qt's driver sends them, each with its length: NULL for a null value (a null
// text or bytes, an invalid date-time), numbers, truth values and date-times with the type of
// the driver's literal (a date-time as the instant, in UTC), the rest as text for the server
// to read in the statement's own type (bytes in PostgreSQL's hex form). A text holding a NUL
// is refused before anything is sent: the driver refuses it too, and libpq would cut it.
class PgPipe final {
public:
    struct Item {
        QString text;
        // With values: `text` holds ? placeholders for them. Without: a statement as written,
        // whose plain text literals are lifted into values here.
        QVariantList values;
        bool bound = false;
    };
    struct Result {
        bool ok = false;
        bool aborted = false;  // not run: an earlier statement of the exchange failed
        long rowsAffected = 0;
        bool hasRows = false;
        Rows rows;
        QString command;  // the server's command tag (COMMIT answers ROLLBACK when it rolled back)
        QString message;
        QString sqlState;
    };

    // Takes the session under Qt's driver; forgets the statements of an earlier one.
    void attach(PGconn* session);
    void detach();
    // Tables changed shape: statements are prepared anew.
    void forget();

    // Runs `items` in one exchange, BEGIN before them with `begin`, COMMIT after them with
    // `commit`. `results` holds one result per item, `begun` and `committed` those of BEGIN
    // and COMMIT. False when the exchange could not be started (the session is busy or gone):
    // nothing was sent then.
    bool run(const QList<Item>& items, bool begin, bool commit, QList<Result>& results,
             Result& begun, Result& committed);

    // Whether the session is usable for an exchange.
    bool usable() const;

private:
    enum class State { Pending, Known, Refused };
    struct Kept {
        QString key;
        QString name;
        QString dollarText;
        QList<Oid> types;  // declared parameter types; 0 lets the server infer one
        State state = State::Pending;
    };
    // What an item is sent as: a prepared statement, or its text with or without values.
    struct Sent {
        QString key;        // with `name`: the kept statement's key
        QByteArray name;    // a kept statement's name, or empty to send `text`
        QByteArray text;
        QList<QByteArray> values;
        QList<bool> nulls;
        QList<Oid> types;
        QString refused;  // why it cannot be sent; nothing of the exchange is then sent
    };

    // A shape with typed values is kept apart from the same shape with other types.
    Kept& keptFor(const QString& shape, const QList<Oid>& types);
    Sent sentFor(const Item& item);
    bool send(const Sent& s);
    Result read(PGresult* r) const;

    PGconn* m_pg = nullptr;
    QHash<QString, Kept> m_kept;
    int m_nextName = 0;
    // Reused from call to call.
    QString m_shape;
    QVariantList m_values;
};
