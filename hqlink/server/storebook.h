#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

#include "hqlink/server/config.h"

struct pg_conn;
class QSocketNotifier;

// The stores' codes as the table qhq_store holds them (only their SHA-256), read at start and
// again whenever `qhq-server stores` announces a change (NOTIFY qhq_stores), and every minute
// in case a notice was missed. One database connection of its own, driven by the event loop;
// it is opened again when lost.
class StoreBook final : public QObject {
    Q_OBJECT
public:
    explicit StoreBook(const ServerConfig& config, QObject* parent = nullptr);
    ~StoreBook() override;

    void start();
    // Read at least once since the start.
    bool loaded() const { return m_loaded; }
    // The store whose active code has this hash, empty when none.
    QString storeOf(const QByteArray& hash) const { return m_stores.value(hash); }

    // Lowercase hex SHA-256 of a code's bytes, as the table keeps it.
    static QByteArray hashOf(const QByteArray& code);
    // Store ids as the table takes them.
    static bool validId(const QString& id);

Q_SIGNALS:
    // After every attempt to read the table: `ok` when it was read.
    void read(bool ok);

private:
    void open();
    void onConnectEvent();
    void onReadable();
    void query();
    void lost(const QString& why);
    void close();
    void watch(bool read, bool write);
    void failed(const QString& why);

    const ServerConfig m_config;
    pg_conn* m_conn = nullptr;
    std::unique_ptr<QSocketNotifier> m_reader, m_writer;
    int m_fd = -1;
    bool m_connecting = false;
    bool m_querying = false;
    bool m_again = false;  // read once more when the running query ends
    bool m_loaded = false;
    bool m_ok = true;     // the last query went well
    QString m_lastError;  // of the query running
    QString m_said;       // the failure logged last, not repeated while it lasts
    QHash<QByteArray, QString> m_next;
    QHash<QByteArray, QString> m_stores;
    QTimer m_refresh;  // every minute, and the next try after a failure
    QTimer m_connectTimer;
};
