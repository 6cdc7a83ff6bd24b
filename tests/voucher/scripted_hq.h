#pragma once

#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

#include "db/connection.h"
#include "platform/codepage.h"

// A headquarters stand-in on loopback: acknowledges greetings, records every frame, and
// answers SERVER frames as told: success, a failure status, silence, or (once) applying the
// statement and dropping the connection. With a database it runs each statement there first,
// as the real server would. `onGreeting` and `onStatement` run as a frame arrives, before any
// answer.
class ScriptedHq : public QObject {
public:
    // ClosingNotice: the next statement crosses headquarters' shutdown: it is not applied,
    // and every connection gets the closing notice and goes (see shutDown).
    enum Mode { Succeed, Fail, Silent, ApplyThenDrop, ClosingNotice };
    Mode mode = Succeed;
    QByteArray failStatus = "99";
    QByteArray failPayload;
    Connection* apply = nullptr;
    std::function<void(const QString&)> onStatement;
    std::function<void()> onGreeting;
    // After this many statements headquarters goes away: it stops listening and drops every
    // connection, the statement that made the count applied and unanswered.
    int goneAfter = -1;
    QList<QByteArray> frames;
    QStringList statements;

    ScriptedHq() {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { onData(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString port() const { return QString::number(server.serverPort()); }
    // Headquarters shuts down as the command server does: it stops listening, sends every
    // connection the closing notice "TCPCLS" (status 07, with its text) and closes them.
    void shutDown() {
        server.close();
        const QByteArray notice = "QHQ TCPCLS07000000" +
                                  CodePage::encode(QStringLiteral("總部通訊服務程式關閉")) + "\x03";
        for (QTcpSocket* c : server.findChildren<QTcpSocket*>()) {
            c->write(notice);
            c->disconnectFromHost();
        }
        pending.clear();
    }
    QStringList commands() const {
        QStringList out;
        for (const QByteArray& f : frames) out << QString::fromLatin1(f.mid(4, 6));
        return out;
    }

private:
    void onData(QTcpSocket* s) {
        QByteArray& buf = pending[s];
        buf += s->readAll();
        qsizetype end;
        while ((end = buf.indexOf('\x03')) >= 0) {
            const QByteArray frame = buf.left(end);
            buf.remove(0, end + 1);
            frames << frame;
            if (frame.mid(4, 6) == "TCPCNT") {
                if (onGreeting) onGreeting();
                s->write("QHQ TCPCNT00000000\x03");
                continue;
            }
            statements << CodePage::decode(frame.mid(12));
            if (onStatement) onStatement(statements.last());
            if (mode == Fail) {
                s->write("QHQ SERVER" + failStatus + "000000" + failPayload + "\x03");
                continue;
            }
            if (mode == Silent) continue;
            if (mode == ClosingNotice) {
                shutDown();
                return;
            }
            if (apply) apply->execute(statements.last());
            if (goneAfter >= 0 && statements.size() >= goneAfter) {
                server.close();
                for (QTcpSocket* c : server.findChildren<QTcpSocket*>()) c->abort();
                pending.clear();
                return;
            }
            if (mode == ApplyThenDrop) {
                mode = Succeed;  // once
                pending.remove(s);
                s->abort();
                return;
            }
            s->write("QHQ SERVER00000001\x03");
        }
    }
    QTcpServer server;
    QHash<QTcpSocket*, QByteArray> pending;
};
