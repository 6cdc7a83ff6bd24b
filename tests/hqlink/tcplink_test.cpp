/*
 * Tests TcpLink and the basSOCKET routines against a local command server that runs in the test's
 * own thread, so the server answers only while the link waits and pumps events. ScriptedServer
 * splits the incoming bytes into frames at the 0x03 terminator. It records each frame, answers the
 * greeting itself and passes every other frame to a per-test reply callback. writeWhen and
 * writePieces hold back later pieces of an answer until the link has taken the earlier ones, so
 * each piece arrives on its own. The fixture watches the link's signals and the headless UI host
 * to check labels, boxes, the log and the link state once the link has read each frame.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>

#include "core/globals.h"
#include "hqlink/tcplink.h"
#include "platform/codepage.h"
#include "platform/gridmodel.h"
#include "platform/uihost.h"
#include "tests/support/testsupport.h"

namespace {

// The single byte that ends every frame in both directions; onData splits on it and cuts it from
// each recorded frame.
const QByteArray kEnd("\x03", 1);
// A greeting acknowledgement with status "00" after the six-character name, the reply that lets
// the connect succeed.
const QByteArray kGreetOk = QByteArray("QHQ TCPCNT00000000") + kEnd;

// Runs the event loop until done() holds or ms milliseconds pass, then returns done() once more,
// so a condition met on the last pass still counts. WaitForMoreEvents with a 10 ms cap lets the
// loop sleep instead of spinning.
bool awaitUntil(const std::function<bool()>& done, int ms = 5000) {
    const QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return done();
}

// A command server that answers by script, in the test's own thread: its slots run inside
// the link's waits.
class ScriptedServer : public QObject {
public:
    using Reply = std::function<void(QTcpSocket*, const QByteArray& frame)>;

    // Listening on port 0 lets the system pick a free port, which port() reports to connectLink.
    ScriptedServer() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection, so two connections queued behind one signal are
            // both wired; last always points at the newest socket.
            while (QTcpSocket* s = server.nextPendingConnection()) {
                last = s;
                ++connections;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { onData(s); });
            }
        });
    }
    QString port() const { return QString::number(server.serverPort()); }

    QTcpServer server;
    QTcpSocket* last = nullptr;
    int connections = 0;
    // Shared across all sockets, in arrival order, so tests that reconnect still see every frame.
    QList<QByteArray> frames;          // every frame received, terminator cut
    QByteArray greetReply = kGreetOk;  // empty: the greeting goes unanswered
    Reply onCommand;                   // other frames

private:
    // Appends to this socket's buffer and takes out every complete frame, leaving a partial tail
    // for the next read. Example: "QHQ TCPCNT004711" plus the terminator gives p = 16; the 16-byte
    // frame is recorded and 17 bytes are removed.
    void onData(QTcpSocket* s) {
        m_pending[s] += s->readAll();
        qsizetype p;
        while ((p = m_pending[s].indexOf(kEnd)) >= 0) {
            const QByteArray frame = m_pending[s].left(p);
            m_pending[s].remove(0, p + 1);
            frames << frame;
            // Characters 4 to 9 hold the name after the four-character tag, so "QHQ TCPCNT..." is
            // treated as the greeting whatever follows.
            if (frame.mid(4, 6) == "TCPCNT") {
                if (!greetReply.isEmpty()) s->write(greetReply);
            } else if (onCommand) {
                onCommand(s, frame);
            }
        }
    }
    // One buffer per socket, so a half frame on an old connection never joins bytes from a new
    // one.
    QHash<QTcpSocket*, QByteArray> m_pending;
};

// Writes `bytes` once `ready` holds (checked as events run), e.g. the second piece of a reply
// once the link holds the first.
void writeWhen(QTcpSocket* s, std::function<bool()> ready, QByteArray bytes) {
    // Parenting the timer to the socket ends the polling if the socket is destroyed first.
    auto* timer = new QTimer(s);
    timer->setInterval(1);
    // Polls every millisecond while events run, which is also while the link waits inside a
    // command. It writes once, flushes so the bytes leave now, and stops the timer for good.
    QObject::connect(timer, &QTimer::timeout, s, [timer, s, ready, bytes] {
        if (!ready()) return;
        s->write(bytes);
        s->flush();
        timer->deleteLater();
        timer->stop();
    });
    timer->start();
}

// Each test gets a fresh temporary directory for the log and error files, a headless UI host that
// records message boxes, a server and a link. The signal counters let the helpers tell when the
// link has taken a frame.
class TcpLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The UI host is installed before the TCP state is reset, so any box raised during the
        // reset is captured.
        setUiHost(&host);
        resetTCPState();
        gMsg.clear();
        gLogFile = dir.filePath(QStringLiteral("QV318.LOG"));
        gErrFile = dir.filePath(QStringLiteral("QV318.ERR"));
        // These connections have no context object and capture this; they stay valid because the
        // link is a member that dies with the fixture.
        QObject::connect(&link, &TcpLink::modeLabelChanged,
                         [this](const QString& t) { modeLabel = t; });
        QObject::connect(&link, &TcpLink::statusLineCleared, [this] { ++statusCleared; });
        QObject::connect(&link, &TcpLink::linkEvent, [this] { ++linkEvents; });
    }
    // The link is closed while the UI host is still set, so anything raised by closing goes to the
    // recording host and not to a null one.
    void TearDown() override {
        link.close();
        setUiHost(nullptr);
        gLogFile.clear();
        gErrFile.clear();
    }
    bool connectLink() {
        // Connects to the scripted server on loopback with an empty third argument; the result is
        // what the link reports after the greeting exchange.
        return basSOCKET_Connect_TCPSrv(QStringLiteral("127.0.0.1"), srv.port(), {}, link);
    }

    // Writes the pieces one after the other, each once the link has handled the one before,
    // so each arrives as a piece of its own.
    void writePieces(QTcpSocket* s, QList<QByteArray> pieces) {
        // The first piece goes out at once. The rest wait until linkEvents moves past the count
        // taken before that write, meaning the link has handled it. The lambda captures the
        // remaining list by value, because the recursion goes on after this call returns.
        if (pieces.isEmpty()) return;
        const int seen = linkEvents;
        s->write(pieces.takeFirst());
        s->flush();
        if (pieces.isEmpty()) return;
        auto* timer = new QTimer(s);
        timer->setInterval(1);
        QObject::connect(timer, &QTimer::timeout, s, [this, timer, s, seen, pieces] {
            if (linkEvents == seen) return;
            timer->stop();
            timer->deleteLater();
            writePieces(s, pieces);
        });
        timer->start();
    }
    // Lets late frames land once the commands are done.
    void settle(qsizetype boxes) {
        // Waits up to one second for the expected number of boxes and an empty partial-frame
        // buffer, then runs one more event pass so frames that arrive with the last event are also
        // handled.
        awaitUntil([&] { return host.boxes().size() >= boxes && link.TCPPending.isEmpty(); }, 1000);
        QCoreApplication::processEvents();
    }
    // Total characters over all boxes shown, used to bound how much of a long reply reaches the
    // clerk.
    qsizetype shownChars() const {
        qsizetype n = 0;
        for (const auto& s : host.shown) n += s.text.size();
        return n;
    }

    QTemporaryDir dir;
    HeadlessUiHost host;
    ScriptedServer srv;
    TcpLink link;
    QString modeLabel;
    int statusCleared = 0;
    int linkEvents = 0;
};

TEST_F(TcpLinkTest, GreetingIsSentAndAcknowledged) {
    // The access code is sent after the two-digit code, as the recorded frame "QHQ TCPCNT004711"
    // shows.
    gTCPAccessCode = QStringLiteral("4711");
    ASSERT_TRUE(connectLink());
    EXPECT_TRUE(link.gTCPConnected);
    EXPECT_EQ(link.gTCPName, QStringLiteral("TCPCNT"));
    EXPECT_EQ(link.gTCPStatus, QStringLiteral("00"));
    EXPECT_EQ(modeLabel, QStringLiteral("Connected.  "));
    // Exactly one status-line clear for the one frame taken: the greeting reply.
    EXPECT_EQ(statusCleared, 1);
    ASSERT_EQ(srv.frames.size(), 1);
    EXPECT_EQ(srv.frames.at(0), QByteArray("QHQ TCPCNT004711"));
    // A successful connect raises no box.
    EXPECT_TRUE(host.shown.isEmpty());
}

TEST_F(TcpLinkTest, AccessCodeComesFromTheSettingsFile) {
    gIniFile = dir.filePath(QStringLiteral("ZEDAZOZ.INI"));
    testsupport::writeBytes(gIniFile,
                            "[PARAM]\r\nTCPAccessCode=8123\r\nTCPMaxFrameBytes=65536\r\n");
    // The first settings file sets both keys, and both are taken as written.
    LoadTCPSettings();
    EXPECT_EQ(gTCPAccessCode, QStringLiteral("8123"));
    EXPECT_EQ(gTCPMaxFrameBytes, 65536);
    testsupport::writeBytes(gIniFile, "[PARAM]\r\nOther=1\r\nTCPMaxFrameBytes=-5\r\n");
    // The second file has no access code and a negative frame bound, so both fall back: the access
    // code to the value checked next, the bound to 4 MiB.
    LoadTCPSettings();
    EXPECT_EQ(gTCPAccessCode, QStringLiteral("6093"));
    EXPECT_EQ(gTCPMaxFrameBytes, 4 * 1024 * 1024);
    gIniFile.clear();
}

// The mode label says "Connected." while a greeted link is open, and is emptied when that
// link closes, whoever closes it.
TEST_F(TcpLinkTest, TheModeLabelFollowsTheLink) {
    // Three phases: a close by the link itself, an abort by the server, and a connect refused by
    // status "09". Each must leave the label empty.
    ASSERT_TRUE(connectLink());
    EXPECT_EQ(modeLabel, QStringLiteral("Connected.  "));
    link.close();
    EXPECT_EQ(modeLabel, QString());

    ASSERT_TRUE(connectLink());
    EXPECT_EQ(modeLabel, QStringLiteral("Connected.  "));
    // abort() resets the connection without a closing frame, so only the socket state tells the
    // link it is gone.
    srv.last->abort();  // the server goes away without a word
    ASSERT_TRUE(awaitUntil([this] { return link.isDead(); }));
    EXPECT_EQ(modeLabel, QString());

    // A connect that fails leaves it empty.
    srv.greetReply = QByteArray("QHQ TCPCNT09000000") + kEnd;
    EXPECT_FALSE(connectLink());
    EXPECT_EQ(modeLabel, QString());
    EXPECT_TRUE(host.shown.isEmpty());
}

// The server closing while the link lies idle (kept for the clerk's next voucher): no box,
// the link closes quietly, the mode label is emptied; the next command opens a new link.
TEST_F(TcpLinkTest, AClosingNoticeOnAnIdleLinkClosesItQuietly) {
    // The notice is checked with a non-zero and a zero status; both close the link, so each pass
    // starts with a fresh connect.
    for (const QByteArray& status : {QByteArray("07"), QByteArray("00")}) {
        ASSERT_TRUE(connectLink());
        ASSERT_EQ(modeLabel, QStringLiteral("Connected.  "));
        srv.last->write(CodePage::encode(QStringLiteral("QHQ TCPCLS") + QLatin1String(status) +
                                         QStringLiteral("000000總部通訊服務程式關閉")) +
                        kEnd);
        ASSERT_TRUE(awaitUntil([this] { return link.isDead(); })) << status.constData();
        EXPECT_EQ(modeLabel, QString()) << status.constData();
        EXPECT_TRUE(host.shown.isEmpty()) << status.constData();
        // Each notice's text is written to the activity log after the name and a colon, even
        // though no box is shown.
        EXPECT_TRUE(CodePage::decode(testsupport::readBytes(gLogFile))
                        .contains(QStringLiteral("TCPCLS: 總部通訊服務程式關閉")));
    }
}

// One greeting reply script: the pieces, the expected connect result and the expected box texts.
struct ConnectCase {
    const char* name;
    QList<QByteArray> pieces;  // reply pieces; each after the link holds the one before
    bool result;
    QStringList boxes;
};

class ConnectReplies : public TcpLinkTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectReplies, ResultFollowsTheReply) {
    const ConnectCase& c = GetParam();
    // The greeting is left to this test's own handler, and no command callback runs.
    srv.greetReply.clear();
    srv.onCommand = nullptr;
    // This handler is connected after ScriptedServer's own, and Qt runs slots in the order they
    // were connected, so srv.last is already the new socket.
    QObject::connect(&srv.server, &QTcpServer::newConnection, &srv, [&] {
        QTcpSocket* s = srv.last;
        QObject::connect(
            s, &QTcpSocket::readyRead, s,
            [&, s] {
                if (srv.frames.isEmpty()) return;
                QByteArray first = c.pieces.first();
                s->write(first);
                // Later pieces go out once the link has taken the one before (a short frame
                // sets link.gTCPName; a partial one fills TCPPending).
                for (qsizetype i = 1; i < c.pieces.size(); ++i) {
                    // Piece i waits until the link holds a partial frame or has cleared the status
                    // line i times. Example: in TenCharactersThenOk the ten-character frame is
                    // taken (one clear), and only then is kGreetOk written.
                    const int seen = int(i);
                    writeWhen(
                        s,
                        [this, seen] {
                            return !link.TCPPending.isEmpty() || statusCleared >= seen;
                        },
                        c.pieces.at(i));
                }
            },
            Qt::SingleShotConnection);
    });
    // Besides the return value, the connected flag and the boxes must agree with the case.
    EXPECT_EQ(connectLink(), c.result);
    EXPECT_EQ(link.gTCPConnected, c.result);
    EXPECT_EQ(host.boxes(), c.boxes);
}

INSTANTIATE_TEST_SUITE_P(
    Link, ConnectReplies,
    ::testing::Values(
        ConnectCase{"Ok", {kGreetOk}, true, {}},
        ConnectCase{"TwoPieces", {"QHQ TCP", QByteArray("CNT00000000") + kEnd}, true, {}},
        ConnectCase{"FailureWithText",
                    {CodePage::encode(QStringLiteral("QHQ TCPCNT09000000存取碼錯誤")) + kEnd},
                    false,
                    {QStringLiteral("存取碼錯誤")}},
        ConnectCase{"FailureWithoutText", {QByteArray("QHQ TCPCNT09000000") + kEnd}, false, {}},
        ConnectCase{"ElevenCharacters", {QByteArray("QHQ TCPCNT0") + kEnd}, false, {}},
        // Ten characters leave the status empty: the wait goes on and takes the next frame.
        ConnectCase{"TenCharactersThenOk", {QByteArray("QHQ TCPCNT") + kEnd, kGreetOk}, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One command reply script. reply is the out value on success. tcpReply and tcpStatus are the
// link's state afterwards, and the box icons are listed in display order.
struct CommandCase {
    const char* name;
    QList<QByteArray> pieces;
    bool result;
    QString reply;      // out value
    QString tcpReply;   // link.gTCPReply afterwards
    QString tcpStatus;  // link.gTCPStatus afterwards
    QList<MsgIcon> boxIcons;
    QStringList boxes;
};

class CommandReplies : public TcpLinkTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandReplies, SendTcpCmd) {
    const CommandCase& c = GetParam();
    // Each command frame triggers the first piece. A second piece, if any, waits until the link
    // holds the first as a partial frame.
    srv.onCommand = [&](QTcpSocket* s, const QByteArray&) {
        s->write(c.pieces.first());
        if (c.pieces.size() > 1)
            writeWhen(
                s, [this] { return !link.TCPPending.isEmpty(); }, c.pieces.at(1));
    };
    ASSERT_TRUE(connectLink());
    const QString sql = QStringLiteral("update tk_i set TKRemark = '備註' Where tkno = 'A1'");
    QString reply = QStringLiteral("untouched");
    EXPECT_EQ(
        basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "), QStringLiteral("SERVER"), sql, reply, link),
        c.result);
    // A command goes out as tag, name, "00" and the SQL text, encoded through CodePage with no
    // terminator in the recorded frame.
    EXPECT_EQ(srv.frames.last(), CodePage::encode(QStringLiteral("QHQ SERVER00") + sql));
    // The out value is written only on success; a failure leaves "untouched" in place.
    EXPECT_EQ(reply, c.result ? c.reply : QStringLiteral("untouched"));
    EXPECT_EQ(link.gTCPReply, c.tcpReply);
    EXPECT_EQ(link.gTCPStatus, c.tcpStatus);
    // SEND_TCPCMD leaves gTCPReplied cleared whatever the outcome, unlike UpdateData below.
    EXPECT_FALSE(link.gTCPReplied);
    EXPECT_TRUE(link.TCPPending.isEmpty());
    EXPECT_EQ(host.boxes(), c.boxes);
    QList<MsgIcon> icons;
    for (const auto& s : host.shown) icons << s.icon;
    EXPECT_EQ(icons, c.boxIcons);
}

// Two characters encoded through CodePage; the split case cuts them after the first byte, which is
// not a whole character on its own.
const QByteArray kBig5Payload = CodePage::encode(QStringLiteral("票券"));

INSTANTIATE_TEST_SUITE_P(
    Link, CommandReplies,
    ::testing::Values(
        CommandCase{"OkEmptyPayload",
                    {QByteArray("QHQ SERVER00000001") + kEnd},
                    true,
                    "",
                    "",
                    "00",
                    {},
                    {}},
        CommandCase{"OkPayload",
                    {QByteArray("QHQ SERVER00000001done") + kEnd},
                    true,
                    "done",
                    "done",
                    "00",
                    {},
                    {}},
        // Split inside a two-byte character: the frame is decoded whole.
        CommandCase{
            "TwoPiecesSplitCharacter",
            {QByteArray("QHQ SERVER00000000") + kBig5Payload.left(1), kBig5Payload.mid(1) + kEnd},
            true,
            QStringLiteral("票券"),
            QStringLiteral("票券"),
            "00",
            {},
            {}},
        CommandCase{"FailureWithText",
                    {CodePage::encode(QStringLiteral("QHQ SERVER01000000錯誤: 無此欄位")) + kEnd},
                    false,
                    "",
                    QStringLiteral("錯誤: 無此欄位"),
                    "01",
                    {MsgIcon::Critical},
                    {QStringLiteral("錯誤: 無此欄位")}},
        CommandCase{"FailureWithoutText",
                    {QByteArray("QHQ SERVER01000000") + kEnd},
                    false,
                    "",
                    "",
                    "01",
                    {},
                    {}},
        CommandCase{"TenCharacters", {QByteArray("QHQ SERVER") + kEnd}, false, "", "", "", {}, {}},
        CommandCase{
            "ElevenCharacters", {QByteArray("QHQ SERVER0") + kEnd}, false, "", "", "0", {}, {}},
        // The closing notice is never the command's answer, whatever its status: the command
        // fails, and its caller tells the clerk (one report, not a box of the link's too).
        CommandCase{"ClosingNotice",
                    {QByteArray("QHQ TCPCLS00000000bye") + kEnd},
                    false,
                    "",
                    "bye",
                    "00",
                    {},
                    {}},
        CommandCase{
            "ClosingNoticeWithItsText",
            {CodePage::encode(QStringLiteral("QHQ TCPCLS07000000總部通訊服務程式關閉")) + kEnd},
            false,
            "",
            QStringLiteral("總部通訊服務程式關閉"),
            "07",
            {},
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Commands on one connection; for each, the pieces the server writes when it receives it.
struct Exchange {
    // The pieces written when this command arrives; result and reply are the expected outcome of
    // that call.
    QList<QByteArray> pieces;
    bool result;
    QString reply;  // out value when the result is true
};

// One connection's whole script. name_, status and tcpReply are compared only after settle, so
// they describe the last frame taken, late frames included.
struct FramingCase {
    const char* name;
    QList<Exchange> commands;
    QStringList boxes;                // error boxes, late frames included
    QString name_, status, tcpReply;  // the link's state once every frame has landed
};

// Gives googletest the case name to print for a failing parameter, in place of a dump of its
// bytes.
void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << c.name;
}

class Framing : public TcpLinkTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, EveryCompleteFrameIsTakenInOrder) {
    const FramingCase& c = GetParam();
    qsizetype next = 0;
    // next counts the command frames received, so the k-th command gets the k-th exchange's
    // pieces. Greetings never reach onCommand.
    srv.onCommand = [&](QTcpSocket* s, const QByteArray&) {
        if (next < c.commands.size()) writePieces(s, c.commands.at(next++).pieces);
    };
    ASSERT_TRUE(connectLink());
    for (qsizetype i = 0; i < c.commands.size(); ++i) {
        QString reply = QStringLiteral("untouched");
        const bool ok =
            basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "), QStringLiteral("SERVER"),
                                  QStringLiteral("update t set a = %1").arg(i), reply, link);
        EXPECT_EQ(ok, c.commands.at(i).result) << "command " << i;
        EXPECT_EQ(reply, ok ? c.commands.at(i).reply : QStringLiteral("untouched"))
            << "command " << i;
    }
    // Late frames can land after the last command returns, so the test waits for the expected box
    // count before reading the link state.
    settle(c.boxes.size());
    EXPECT_EQ(host.boxes(), c.boxes);
    EXPECT_EQ(link.gTCPName, c.name_);
    EXPECT_EQ(link.gTCPStatus, c.status);
    EXPECT_EQ(link.gTCPReply, c.tcpReply);
    EXPECT_TRUE(link.TCPPending.isEmpty());
    // None of these cases closes the link.
    EXPECT_TRUE(link.gTCPConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Link, Framing,
    ::testing::Values(
        FramingCase{"SplitInsideTheHeader",
                    {{{"QHQ SER", QByteArray("VER00000001ok") + kEnd}, true, "ok"}},
                    {},
                    "SERVER",
                    "00",
                    "ok"},
        FramingCase{"SplitBetweenStatusAndNumber",
                    {{{"QHQ SERVER01", QByteArray("000000refused") + kEnd}, false, ""}},
                    {"refused"},
                    "SERVER",
                    "01",
                    "refused"},
        FramingCase{"SplitAtTheTerminator",
                    {{{"QHQ SERVER00000001ok", kEnd}, true, "ok"}},
                    {},
                    "SERVER",
                    "00",
                    "ok"},
        // The tail of one answer carries the head of the next: the next command's answer is
        // the whole second frame, a failure.
        FramingCase{"TailGluedToTheNextFrame",
                    {{{QByteArray("QHQ SERVER00000001ok") + kEnd + "QHQ "}, true, "ok"},
                     {{QByteArray("SELECT99000000syntax error") + kEnd}, false, ""}},
                    {"syntax error"},
                    "SELECT",
                    "99",
                    "syntax error"},
        // The first frame answers; the second lands after it as a late reply, and the next
        // command takes its own answer.
        FramingCase{
            "TwoFramesInOnePiece",
            {{{QByteArray("QHQ SERVER00000001first") + kEnd + "QHQ SERVER01000000second" + kEnd},
              true,
              "first"},
             {{QByteArray("QHQ SERVER00000002third") + kEnd}, true, "third"}},
            {"second"},
            "SERVER",
            "00",
            "third"},
        FramingCase{
            "FramesAcrossThreePieces",
            {{{QByteArray("QHQ SERVER00000001a") + kEnd + "QHQ SER",
               QByteArray("VER01000000b") + kEnd + "QHQ SERV", QByteArray("ER00000003c") + kEnd},
              true,
              "a"}},
            {"b"},
            "SERVER",
            "00",
            "c"},
        // A server that acknowledges the greeting a second time while the command waits:
        // that is no answer, the failure after it is.
        FramingCase{"GreetingAgainThenTheAnswer",
                    {{{kGreetOk, QByteArray("QHQ SERVER01000000refused") + kEnd}, false, ""}},
                    {"refused"},
                    "SERVER",
                    "01",
                    "refused"},
        FramingCase{"GreetingAgainInThePieceOfTheAnswer",
                    {{{kGreetOk + "QHQ SERVER01000000refused" + kEnd}, false, ""}},
                    {"refused"},
                    "SERVER",
                    "01",
                    "refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// Seeded random streams: frames of random content cut at random points, a tail often glued to
// the next frame's head. Every frame must land whole, in order, the first as the answer.
TEST_F(TcpLinkTest, RandomStreamsArriveAsTheFramesSent) {
    // Each entry is one frame as seen by the link: name, status and reply text.
    struct Frame {
        QString name, status, payload;
    };
    const QStringList names{"SERVER", "SELECT", "TCPCLS", "QUERY1"};
    const QStringList statuses{"00", "01", "99"};
    QList<Frame> landed;
    // The status line is cleared once per frame taken, which makes this the record of frames in
    // the order the link took them.
    QObject::connect(&link, &TcpLink::statusLineCleared, [&] {
        landed << Frame{link.gTCPName, link.gTCPStatus, link.gTCPReply};
    });
    QList<QByteArray> pieces;
    srv.onCommand = [&](QTcpSocket* s, const QByteArray&) { writePieces(s, pieces); };
    ASSERT_TRUE(connectLink());
    // Twenty fixed seeds make every run write the same streams.
    for (quint32 seed = 1; seed <= 20; ++seed) {
        QRandomGenerator rng(seed);
        QList<Frame> sent;
        QByteArray stream;
        // bounded(1, 12) gives 1 to 11 frames; each payload has 0 to 39 characters, and about one
        // in four is a two-byte character.
        const int count = rng.bounded(1, 12);
        for (int i = 0; i < count; ++i) {
            Frame f{names.at(rng.bounded(names.size())), statuses.at(rng.bounded(statuses.size())),
                    QString()};
            const int len = rng.bounded(0, 40);
            for (int k = 0; k < len; ++k)
                f.payload += rng.bounded(4) == 0 ? QChar(u'票') : QChar(u'a' + rng.bounded(26));
            sent << f;
            stream += CodePage::encode(QStringLiteral("QHQ ") + f.name + f.status +
                                       QStringLiteral("000000") + f.payload) +
                      kEnd;
            // A closing notice that answers nothing closes the link: the server sends no more.
            if (i > 0 && f.name == QLatin1String("TCPCLS")) break;
        }
        // A closing notice in an earlier seed may have closed the link, so a new one is opened
        // before the command.
        if (link.state() != QAbstractSocket::ConnectedState) {
            ASSERT_TRUE(connectLink());
        }
        pieces.clear();
        // Cuts the stream into pieces of 1 to 29 bytes, the last one shorter if needed, so cuts
        // fall inside headers, characters and terminators.
        for (qsizetype at = 0; at < stream.size();) {
            const qsizetype n = qMin<qsizetype>(rng.bounded(1, 30), stream.size() - at);
            pieces << stream.mid(at, n);
            at += n;
        }
        landed.clear();
        host.clear();
        QString reply;
        const bool ok =
            basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "), QStringLiteral("SERVER"),
                                  QStringLiteral("update t set a = %1").arg(seed), reply, link);
        const Frame& first = sent.first();
        // Only the first frame answers, and it is a success only with status "00" and a name other
        // than the closing notice.
        EXPECT_EQ(ok, first.status == "00" && first.name != "TCPCLS") << "seed " << seed;
        if (ok) {
            EXPECT_EQ(reply, first.payload) << "seed " << seed;
        }
        // Every frame sent must land, with a two-second limit per seed; the extra event pass then
        // exposes any frame taken more than once.
        ASSERT_TRUE(awaitUntil([&] { return landed.size() >= sent.size(); }, 2000))
            << "seed " << seed << ": " << landed.size() << " of " << sent.size();
        QCoreApplication::processEvents();
        ASSERT_EQ(landed.size(), sent.size()) << "seed " << seed;
        for (qsizetype i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(landed.at(i).name, sent.at(i).name) << "seed " << seed << " frame " << i;
            EXPECT_EQ(landed.at(i).status, sent.at(i).status) << "seed " << seed << " frame " << i;
            EXPECT_EQ(landed.at(i).payload, sent.at(i).payload)
                << "seed " << seed << " frame " << i;
        }
    }
}

// One reply-length case: the payload, the expected result, the one box (empty for none), the
// link's reply text afterwards and whether the whole payload is logged.
struct LongReplyCase {
    const char* name;
    QByteArray status;
    QString payload;
    bool result;
    QString box;       // the one box shown
    QString tcpReply;  // the link's reply text afterwards
    bool logged;       // the whole payload is in the activity log
};

void PrintTo(const LongReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class LongReplies : public TcpLinkTest, public ::testing::WithParamInterface<LongReplyCase> {};

// The message shown and kept as the reply once an answer passes the default bound of 4 * 1024 *
// 1024 bytes, which it names.
const QString kTooLong = QStringLiteral("總部主機的回覆超過 4194304 位元組，已中斷連線");

// A reply of any size ends the command within its wait, and the clerk is shown a readable
// piece of it at most.
TEST_P(LongReplies, AreBoundedAndShownInPart) {
    // The server writes the whole reply in one write: tag, name, status, six digits, payload and
    // terminator.
    const LongReplyCase& c = GetParam();
    srv.onCommand = [&](QTcpSocket* s, const QByteArray&) {
        s->write("QHQ SERVER" + c.status + "000000" + CodePage::encode(c.payload) + kEnd);
    };
    ASSERT_TRUE(connectLink());
    QString reply;
    EXPECT_EQ(basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "), QStringLiteral("SERVER"),
                                    QStringLiteral("update t set a = 1"), reply, link),
              c.result);
    if (c.result) {
        EXPECT_EQ(reply.size(), c.payload.size());
    }
    // A box never shows more than 501 characters: in the cases below, at most 500 of the text plus
    // one ellipsis.
    EXPECT_LE(shownChars(), 501);
    EXPECT_EQ(host.boxes(), c.box.isEmpty() ? QStringList{} : QStringList{c.box});
    EXPECT_EQ(link.gTCPReply.size(), c.tcpReply.size());
    // Compared with EXPECT_TRUE so a failure does not print strings of several megabytes.
    EXPECT_TRUE(link.gTCPReply == c.tcpReply);
    EXPECT_EQ(CodePage::decode(testsupport::readBytes(gLogFile)).contains(c.payload), c.logged);
}

// 550 two-byte characters followed by 50 ASCII ones, so a cut at 500 falls inside the two-byte
// run.
const QString k600 = QString(550, QChar(u'錯')) + QString(50, u'x');

INSTANTIATE_TEST_SUITE_P(
    Link, LongReplies,
    ::testing::Values(LongReplyCase{"FailureOf500Characters", "01", k600.left(500), false,
                                    k600.left(500), k600.left(500), false},
                      LongReplyCase{"FailureOf600Characters", "01", k600, false,
                                    k600.left(500) + QChar(0x2026), k600, true},
                      LongReplyCase{"SuccessOfOneMebibyte", "00", QString(1 << 20, u'r'), true, "",
                                    QString(1 << 20, u'r'), false},
                      // The bound is on the payload, as the server's bound on its answers.
                      LongReplyCase{"SuccessAtTheBound", "00", QString(4 << 20, u'r'), true, "",
                                    QString(4 << 20, u'r'), false},
                      LongReplyCase{"OneByteOverTheBound", "00", QString((4 << 20) + 1, u'r'),
                                    false, kTooLong, kTooLong, false},
                      LongReplyCase{"FailureOfTenMegabytes", "01", QString(10'000'000, u'x'), false,
                                    kTooLong, kTooLong, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpLinkTest, AnOverlongGreetingReplyEndsTheConnectWait) {
    // A greeting reply of about 5 MB passes the default bound, so the connect wait ends with
    // kTooLong and the link is closed.
    srv.greetReply = "QHQ TCPCNT09000000" + QByteArray(5'000'000, 'x') + kEnd;
    EXPECT_FALSE(connectLink());
    EXPECT_EQ(host.boxes(), QStringList{kTooLong});
    EXPECT_TRUE(link.isDead());
}

// A peer that streams without ever ending a frame: the link keeps no more than the bound,
// drops the connection and fails the command with a clear message.
TEST_F(TcpLinkTest, APeerThatNeverEndsAFrameIsCutOff) {
    // The bound is lowered to 256 KiB so the cut comes early. The five-second wait is longer than
    // the stream takes to pass the bound, so the bound and not the timeout is what ends the wait.
    gTCPMaxFrameBytes = 256 * 1024;
    gTCPWaitSec = 5;
    constexpr qint64 kStream = 256LL * 1024 * 1024;
    const QByteArray chunk(64 * 1024, 'x');
    qint64 sent = 0;
    qsizetype mostPending = 0;
    srv.onCommand = [&](QTcpSocket* s, const QByteArray&) {
        // The 18-byte header of a failure, followed by 64 KiB chunks of "x" that never end the
        // frame.
        s->write("QHQ SERVER01000000");
        auto* timer = new QTimer(s);
        timer->setInterval(0);
        QObject::connect(timer, &QTimer::timeout, s, [&, s, timer] {
            mostPending = qMax(mostPending, link.TCPPending.size());
            if (s->state() != QAbstractSocket::ConnectedState || sent >= kStream) {
                timer->stop();
                return;
            }
            // At most four chunks wait in the socket's write buffer, so a link that stops reading
            // also stops the flow.
            if (s->bytesToWrite() > 4 * chunk.size()) return;
            s->write(chunk);
            sent += chunk.size();
        });
        timer->start();
    };
    ASSERT_TRUE(connectLink());
    QString reply;
    EXPECT_FALSE(basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "), QStringLiteral("SERVER"),
                                       QStringLiteral("update t set a = 1"), reply, link));
    const QString message = QStringLiteral("總部主機的回覆超過 262144 位元組，已中斷連線");
    EXPECT_EQ(link.gTCPReply, message);
    EXPECT_EQ(host.boxes(), QStringList{message});
    EXPECT_TRUE(CodePage::decode(testsupport::readBytes(gLogFile)).contains(message));
    EXPECT_TRUE(link.isDead());
    EXPECT_TRUE(link.TCPPending.isEmpty());
    // The most the link may hold: the 18-byte header, the bound and one chunk of slack.
    EXPECT_LE(mostPending, 18 + gTCPMaxFrameBytes + 64 * 1024);
    // Far less than the 256 MiB the server would stream shows the link cut the connection soon
    // after the bound.
    EXPECT_LT(sent, 64LL * 1024 * 1024);
}

TEST_F(TcpLinkTest, SilentServerRunsOutTheReplyWaitAndALateReplyStillLands) {
    // A one-second wait makes the command fail quickly while the server stays silent.
    gTCPWaitSec = 1;
    QList<QTcpSocket*> waiting;
    srv.onCommand = [&](QTcpSocket* s, const QByteArray&) { waiting << s; };
    ASSERT_TRUE(connectLink());
    QString reply;
    EXPECT_FALSE(basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "), QStringLiteral("SERVER"),
                                       QStringLiteral("update x set y = 1"), reply, link));
    ASSERT_EQ(waiting.size(), 1);

    // The late answer still updates the link state and shows its text.
    waiting.first()->write(CodePage::encode(QStringLiteral("QHQ SERVER01000000遲到")) + kEnd);
    // gTCPReplied is set by the late frame even though no command is waiting for it.
    ASSERT_TRUE(awaitUntil([this] { return link.gTCPReplied; }));
    EXPECT_EQ(host.boxes(), QStringList{QStringLiteral("遲到")});

    // ...and the next command resets it before sending and takes its own answer.
    srv.onCommand = [](QTcpSocket* s, const QByteArray&) {
        s->write(QByteArray("QHQ SERVER00000001next") + kEnd);
    };
    EXPECT_TRUE(basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "), QStringLiteral("SERVER"),
                                      QStringLiteral("update x set y = 2"), reply, link));
    EXPECT_EQ(reply, QStringLiteral("next"));

    // No answer to a query: the grid stays as it was and the call answers true.
    srv.onCommand = [](QTcpSocket*, const QByteArray&) {};
    // A grid with one row checks that a query without an answer leaves the grid alone and still
    // returns true.
    GridModel grid;
    grid.setColumnCount(1);
    grid.appendLine(QStringLiteral("kept"));
    EXPECT_TRUE(
        basSOCKET_SelectData(QStringLiteral("QHQ "), QStringLiteral("select 1"), grid, link, true));
    EXPECT_EQ(grid.rows(), 1);
    EXPECT_EQ(grid.text(0, 0), QStringLiteral("kept"));
}

TEST_F(TcpLinkTest, RefusedConnectionIsLoggedAndFails) {
    // Listening and then closing yields a local port that refuses connections.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(closed.serverPort());
    closed.close();
    EXPECT_FALSE(basSOCKET_Connect_TCPSrv(QStringLiteral("127.0.0.1"), port, {}, link));
    EXPECT_FALSE(link.gTCPConnected);
    EXPECT_TRUE(gMsg.startsWith(QStringLiteral("WinsockERROR: "))) << gMsg.toStdString();
    // The error text ends with the socket error number in parentheses, and the same text goes to
    // the log without a box.
    EXPECT_TRUE(gMsg.endsWith(QStringLiteral(", (0)"))) << gMsg.toStdString();  // ConnectionRefused
    EXPECT_TRUE(CodePage::decode(testsupport::readBytes(gLogFile)).contains(gMsg));
    EXPECT_TRUE(host.shown.isEmpty());
}

TEST_F(TcpLinkTest, FaultsAreReportedUnderTheRoutineName) {
    QString reply;
    // Never connected: sending is a fault of the operation, reported under its name.
    EXPECT_FALSE(basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "), QStringLiteral("SERVER"),
                                       QStringLiteral("update x set y = 1"), reply, link));
    ASSERT_EQ(host.boxes().size(), 1);
    // Sending with no connection raises one box whose text names the routine in parentheses.
    EXPECT_TRUE(host.boxes().at(0).contains(QStringLiteral("(basSOCKET_SEND_TCPCMD)")));
    host.clear();
    // A host value that is no host name never reaches the socket.
    EXPECT_FALSE(
        basSOCKET_Connect_TCPSrv(QStringLiteral("hq;rm -rf"), QStringLiteral("3504"), {}, link));
    ASSERT_EQ(host.boxes().size(), 1);
    EXPECT_TRUE(host.boxes().at(0).contains(QStringLiteral("(basSOCKET_Connect_TCPSrv)")));
    EXPECT_EQ(srv.connections, 0);
    // Closing twice on a link that never connected must be harmless.
    link.close();
    link.close();
}

TEST_F(TcpLinkTest, UpdateDataSendsTheCallersCode) {
    srv.onCommand = [](QTcpSocket* s, const QByteArray&) {
        s->write(QByteArray("QHQ SERVER00000001") + kEnd);
    };
    ASSERT_TRUE(connectLink());
    // The last argument replaces the "00" code after the name, as the frame "QHQ SERVER07delete
    // from t" shows.
    EXPECT_TRUE(basSOCKET_UpdateData(QStringLiteral("QHQ "), QStringLiteral("delete from t"), {},
                                     link, QStringLiteral("07")));
    EXPECT_EQ(srv.frames.last(), QByteArray("QHQ SERVER07delete from t"));
    EXPECT_TRUE(link.gTCPReplied);  // left set
}

TEST_F(TcpLinkTest, QueriesFillTheValueAndTheGrid) {
    QByteArray answer;
    srv.onCommand = [&](QTcpSocket* s, const QByteArray&) { s->write(answer + kEnd); };
    ASSERT_TRUE(connectLink());
    const QString tag = QStringLiteral("QHQ ");

    QString value;
    // The payload is a heading and a value separated by ";"; SelectField returns the value.
    answer = "QHQ SELECT00000001count;42";
    EXPECT_TRUE(basSOCKET_SelectField(tag, QStringLiteral("select count(*) as count from tk_i"),
                                      value, link));
    EXPECT_EQ(value, QStringLiteral("42"));
    EXPECT_EQ(srv.frames.last(), QByteArray("QHQ SELECT00select count(*) as count from tk_i"));
    // With a heading and no value the call fails, and no box is shown.
    answer = "QHQ SELECT00000000count";  // heading only: no value
    EXPECT_FALSE(basSOCKET_SelectField(tag, QStringLiteral("select 1"), value, link));
    EXPECT_TRUE(host.shown.isEmpty());

    GridModel grid;
    // Rows are separated by ";" and cells by a tab; the trailing tab on A2 gives an empty second
    // cell.
    answer = CodePage::encode(QStringLiteral("QHQ SELECT00000002tkno\ttkremark;A1\t備註;A2\t"));
    // With true the heading is the first grid row, giving three rows. With false the heading is
    // left out, giving two rows that start with A1.
    EXPECT_TRUE(basSOCKET_SelectData(tag, QStringLiteral("select"), grid, link, true));
    EXPECT_EQ(grid.cols(), 2);
    ASSERT_EQ(grid.rows(), 3);
    EXPECT_EQ(grid.rowCells(0), (QStringList{"tkno", "tkremark"}));
    EXPECT_EQ(grid.rowCells(1), (QStringList{"A1", QStringLiteral("備註")}));
    EXPECT_TRUE(basSOCKET_SelectData(tag, QStringLiteral("select"), grid, link, false));
    ASSERT_EQ(grid.rows(), 2);
    EXPECT_EQ(grid.rowCells(1), (QStringList{"A2", ""}));

    // A failure or an empty table cuts the grid back and answers false.
    answer = "QHQ SELECT01000000";
    EXPECT_FALSE(basSOCKET_SelectData(tag, QStringLiteral("select"), grid, link, false));
    EXPECT_EQ(grid.rows(), 0);
    answer = "QHQ SELECT00000000";
    EXPECT_FALSE(basSOCKET_SelectData(tag, QStringLiteral("select"), grid, link, false));
}

TEST_F(TcpLinkTest, EveryConnectionStartsWithoutAnEarlierPartialFrame) {
    ASSERT_TRUE(connectLink());
    // A half frame with no terminator stays pending on the first connection.
    srv.last->write("QHQ SERVER00 half a frame");
    ASSERT_TRUE(awaitUntil([this] { return !link.TCPPending.isEmpty(); }));
    ASSERT_TRUE(connectLink());
    EXPECT_EQ(srv.connections, 2);
    // The greeting reply is read as TCPCNT, so the leftover half frame was dropped at reconnect
    // instead of being joined to it.
    EXPECT_EQ(link.gTCPName, QStringLiteral("TCPCNT"));
}

}  // namespace
