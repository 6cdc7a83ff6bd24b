/*
 * A single shared on-screen keypad dialog, built on first use by instance() and rebuilt if it has
 * been deleted. The constructor places everything in twips: a display line, thirty letter and
 * symbol keys in a sunken panel, a separate '+' key, eleven digit keys, and back, exit, enter and
 * clear keys. None of the keys takes focus, so the display keeps it. ShowInput, ShowInput2 and
 * EnterPWD pass a title, message, echo mode and default to run. run shows the dialog modally and
 * copies the text out only when it was confirmed. Only the enter key, Return or Enter confirms;
 * exit and a window close never do, and Escape is swallowed.
 */
#include "dialogs/frmanumkey.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "core/runerror.h"
#include "core/settings.h"
#include "dialogs/elasticpanel.h"
#include "dialogs/layout.h"

namespace {
constexpr unsigned kWindowBgr = 0x00C0C0C0;
constexpr unsigned kKeyBgr = 0x00E0E0E0;
constexpr unsigned kDisplayBgr = 0x0080FFFF;
const QString kPlainTitle = QStringLiteral("英文數字輸入視窗");
// Keys 27 to 30 take the first four of these in order; the '+' key, cmdAlpha(31), is made
// separately.
const QString kSymbols = QStringLiteral("%/.-+");

// Each key is focus-less and not auto-default, so a click neither pulls focus from the display nor
// turns that key into the button Enter triggers.
QPushButton* makeKey(QWidget* parent, const QString& name, const QString& caption,
                     const QFont& font) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    b->setFont(font);
    b->setFocusPolicy(Qt::NoFocus);  // the display keeps the focus
    b->setAutoDefault(false);
    b->setStyleSheet(dlg::keyStyle(kKeyBgr));
    return b;
}
}  // namespace

frmANumKey& frmANumKey::instance() {
    // A QPointer becomes null when the dialog is deleted, so the next call builds a new one
    // instead of returning a dangling reference.
    static QPointer<frmANumKey> shared;
    if (!shared) shared = new frmANumKey;
    return *shared;
}

frmANumKey::frmANumKey()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("frmANumKey"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, dlg::bgr(kWindowBgr));
    setPalette(pal);
    dlg::resizeClientTw(this, 10530, 6015);

    m_txtDisp = new QLineEdit(this);
    m_txtDisp->setObjectName(QStringLiteral("txtDisp"));
    m_txtDisp->setAccessibleName(QStringLiteral("輸入內容"));
    m_txtDisp->setFont(dlg::romanFont(24, true));
    m_txtDisp->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_txtDisp->setStyleSheet(
        QStringLiteral("QLineEdit { background-color: %1; color: black; border: 2px solid;"
                       " border-color: #808080 #FFFFFF #FFFFFF #808080; padding: 0 6px;"
                       " lineedit-password-character: 42; }")
            .arg(dlg::bgr(kDisplayBgr).name()));
    dlg::placeTw(m_txtDisp, 4440, 240, 5955, 675);
    // The display's keys pass through eventFilter first, so Return and Enter confirm and Escape is
    // eaten before the line edit sees them.
    m_txtDisp->installEventFilter(this);

    const QFont alphaFont = dlg::romanFont(21.75, true);
    const QFont digitFont = dlg::romanFont(24, true);
    const QFont wordFont = dlg::mingFont(18, true);

    auto* plus = makeKey(this, QStringLiteral("cmdAlpha(31)"), QStringLiteral("+"), alphaFont);
    dlg::placeTw(plus, 90, 300, 885, 720);
    connect(plus, &QPushButton::clicked, this, [this] { append(QStringLiteral("+")); });

    auto* vsElastic1 = new ElasticPanel(this);
    vsElastic1->setObjectName(QStringLiteral("vsElastic1"));
    vsElastic1->setBackColor(dlg::bgr(kWindowBgr));
    vsElastic1->setBevel(ElasticPanel::Bevel::Sunken);
    dlg::placeTw(vsElastic1, 60, 1080, 5775, 4185);
    const int xs[6] = {120, 1050, 1995, 2925, 3870, 4800};
    const int ys[5] = {105, 900, 1725, 2535, 3360};
    // Keys 1 to 26 are A to Z, six to a row: key i sits at column (i-1)%6, row (i-1)/6, so key 8
    // (H) is column 1, row 1.
    for (int i = 1; i <= 30; ++i) {
        const QString caption =
            i <= 26 ? QString(QChar(u'A' + (i - 1))) : QString(kSymbols.at(i - 27));
        auto* key = makeKey(vsElastic1, QStringLiteral("cmdAlpha(%1)").arg(i), caption, alphaFont);
        dlg::placeTw(key, xs[(i - 1) % 6], ys[(i - 1) / 6], 885, 750);
        connect(key, &QPushButton::clicked, this, [this, caption] { append(caption); });
    }

    const int cols[3] = {5970, 7140, 8310};
    const int rows[4] = {1080, 2130, 3180, 4230};
    // Digits 1 to 9 form a calculator block with 7 to 9 on top: row 2 - (d-1)/3 puts 1 to 3 on
    // rows[2] and 7 to 9 on rows[0]. 0 and 00 share rows[3] in the first two columns.
    for (int d = 0; d <= 10; ++d) {
        const QString caption = d == 10 ? QStringLiteral("00") : QString::number(d);
        auto* key = makeKey(this, QStringLiteral("cmdNum(%1)").arg(d), caption, digitFont);
        int x, y;
        if (d == 0 || d == 10) {
            x = d == 0 ? cols[0] : cols[1];
            y = rows[3];
        } else {
            x = cols[(d - 1) % 3];
            y = rows[2 - (d - 1) / 3];
        }
        dlg::placeTw(key, x, y, 1000, 1000);
        connect(key, &QPushButton::clicked, this, [this, caption] { append(caption); });
    }

    auto* back = makeKey(this, QStringLiteral("cmdBack"), QString(), wordFont);
    // The back key shows only an icon, so its accessible name is what screen readers announce.
    back->setAccessibleName(QStringLiteral("退格"));
    dlg::placeTw(back, 9450, 1080, 1000, 1000);
    back->setIcon(QIcon(dlg::arrowPicture(dlg::Arrow::Back, 48, QColor(70, 70, 70))));
    back->setIconSize(QSize(dlg::px(700), dlg::px(700)));
    connect(back, &QPushButton::clicked, this, &frmANumKey::backspace);

    auto* exitKey = makeKey(this, QStringLiteral("cmdExit"), QStringLiteral("離開"), wordFont);
    dlg::placeTw(exitKey, 9450, 2130, 1000, 1000);
    connect(exitKey, &QPushButton::clicked, this, &frmANumKey::leave);

    auto* enter = makeKey(this, QStringLiteral("cmdEnter"), QStringLiteral("確定"), wordFont);
    dlg::placeTw(enter, 9420, 3180, 1035, 2055);
    enter->setDefault(true);
    connect(enter, &QPushButton::clicked, this, &frmANumKey::confirm);

    auto* del = makeKey(this, QStringLiteral("cmdDel"), QStringLiteral("清除"), wordFont);
    dlg::placeTw(del, 8310, 4230, 1000, 1000);
    connect(del, &QPushButton::clicked, this, &frmANumKey::clearDisplay);

    auto* bar = new ElasticPanel(this);
    bar->setObjectName(QStringLiteral("elaSBar"));
    bar->setBackColor(dlg::bgr(kWindowBgr));
    bar->setBevel(ElasticPanel::Bevel::Raised);
    dlg::placeTw(bar, 0, 5370, 10530, 645);
    m_elaMsg = new ElasticPanel(bar);
    m_elaMsg->setObjectName(QStringLiteral("elaMsg"));
    m_elaMsg->setAccessibleName(QStringLiteral("訊息"));
    m_elaMsg->setAccessibleDescription(QStringLiteral("訊息"));
    m_elaMsg->setBackColor(dlg::bgr(kWindowBgr));
    m_elaMsg->setBevel(ElasticPanel::Bevel::Sunken);
    m_elaMsg->setFont(dlg::mingFont(14, true));
    dlg::placeTw(m_elaMsg, 2970, 120, 7365, 420);

    runGuarded(QStringLiteral("frmNumKey_Form_Load"), [&] { setWindowTitle(kPlainTitle); });
}

// The dialog is reused, so each call resets title, message, echo mode, text and m_confirmed. exec
// returns once confirm, leave or a close hides the dialog, and only confirm sets m_confirmed.
bool frmANumKey::run(const char* guardName, QString& pvInputText, const QString& title,
                     const QString& message, Echo echo, const std::optional<QString>& pvDefault,
                     bool strip, bool bigFont) {
    bool result = false;
    runGuarded(QLatin1String(guardName), [&] {
        setWindowTitle(title);
        m_elaMsg->setCaption(message);
        m_txtDisp->setEchoMode(echo == Echo::Masked ? QLineEdit::Password : QLineEdit::Normal);
        if (bigFont) {
            QFont f = m_txtDisp->font();
            f.setPointSizeF(24);
            m_txtDisp->setFont(f);
        }
        m_txtDisp->setText(pvDefault.value_or(QString()));
        m_confirmed = false;
        SetFormBottomRight(this);
        exec();
        QString text = m_txtDisp->text();
        if (echo == Echo::Masked) m_txtDisp->clear();  // no secret stays in the hidden window
        if (m_confirmed) {
            pvInputText = strip ? stripTrackSentinels(text) : text;
            result = true;
        }
    });
    return result;
}

bool frmANumKey::ShowInput(QString& pvInputText, const std::optional<QString>& pvDefault) {
    return run("frmNumKey_ShowInput", pvInputText, kPlainTitle, QString(), Echo::Plain, pvDefault,
               false, false);
}

bool frmANumKey::ShowInput2(QString& pvInputText, const QString& pvHeader,
                            const std::optional<QString>& pvDefault) {
    // An empty header keeps the plain title and shows no message. Otherwise the header is both
    // title and message.
    return run("frmNumKey_ShowInput2", pvInputText, pvHeader.isEmpty() ? kPlainTitle : pvHeader,
               pvHeader, Echo::Plain, pvDefault, true, true);
}

bool frmANumKey::EnterPWD(QString& pvInputText, const std::optional<QString>& pvDefault) {
    return run("frmNumKey_EnterPWD", pvInputText, QStringLiteral("密碼輸入視窗"),
               QStringLiteral("請輸入密碼.."), Echo::Masked, pvDefault, false, false);
}

// Removes one leading ';' and one trailing '?' only when both are present with something between:
// ';123?' gives '123', while ';?' and '123?' come back unchanged.
QString frmANumKey::stripTrackSentinels(const QString& text) {
    if (text.size() > 2 && text.startsWith(u';') && text.endsWith(u'?'))
        return text.mid(1, text.size() - 2);
    return text;
}

void frmANumKey::focusDisplay(bool caretToEnd) {
    // end(false) moves the caret to the end without selecting, so physical typing continues after
    // the last character.
    if (caretToEnd) m_txtDisp->end(false);
    m_txtDisp->setFocus();
}

void frmANumKey::append(const QString& text) {
    // Keys append to the whole text rather than inserting at the caret or replacing a selection.
    skipFault([&] { m_txtDisp->setText(m_txtDisp->text() + text); });
    focusDisplay(true);
}

void frmANumKey::backspace() {
    runGuarded(QStringLiteral("frmNumKey_cmdBack_Click"), [&] {
        const QString t = m_txtDisp->text();
        // Removes the last character whatever the caret position; empty text is left as it is.
        if (!t.isEmpty()) m_txtDisp->setText(t.left(t.size() - 1));
    });
    focusDisplay(true);
}

void frmANumKey::clearDisplay() {
    skipFault([&] { m_txtDisp->clear(); });
    focusDisplay(false);
}

void frmANumKey::confirm() {
    runGuarded(QStringLiteral("frmNumKey_cmdEnter_Click"), [&] {
        // m_confirmed is set before hide, because hiding ends exec in run, which reads it next.
        m_confirmed = true;
        hide();
    });
}

void frmANumKey::leave() {
    // Only hides: m_confirmed keeps the false that run gave it, so run returns false.
    runGuarded(QStringLiteral("frmNumKey_cmdExit_Click"), [&] { hide(); });
}

bool frmANumKey::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_txtDisp && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Return and Enter in the display confirm and are consumed here.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            runGuarded(QStringLiteral("frmNumKey_Form_KeyPress"), [&] { confirm(); });
            return true;
        }
        if (key == Qt::Key_Escape) return true;  // only the keys leave the keypad
    }
    return QDialog::eventFilter(watched, event);
}

void frmANumKey::keyPressEvent(QKeyEvent* e) {
    // Keys reaching the dialog get the same handling: Return or Enter confirms, and Escape is
    // dropped before QDialog could reject the dialog.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        runGuarded(QStringLiteral("frmNumKey_Form_KeyPress"), [&] { confirm(); });
        return;
    }
    if (e->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(e);
}

void frmANumKey::closeEvent(QCloseEvent* e) {
    // No close control: a close from the window system leaves like "離開".
    m_confirmed = false;
    QDialog::closeEvent(e);
}

void frmANumKey::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    skipFault([&] { focusDisplay(true); });
}

void frmANumKey::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    // Regaining activation hands focus back to the display, since the keys never take it.
    if (e->type() == QEvent::ActivationChange && isActiveWindow())
        skipFault([&] { m_txtDisp->setFocus(); });
}
