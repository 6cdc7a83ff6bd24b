// The window's controls as data: one table, read by one loop. The handlers are in
// fmqv318.cpp.

#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <algorithm>
#include <type_traits>
#include <utility>

#include "app/fmqv318.h"
#include "dialogs/elasticpanel.h"
#include "dialogs/flexgrid.h"
#include "dialogs/layout.h"

namespace {

enum class Kind {
    Form,    // the window itself
    Panel,   // ElasticPanel
    Label,   // centred text
    Field,   // a box's label, right-aligned against the box; named "lbl" + its caption
    Box,     // QLineEdit
    Button,  // QPushButton; Enter is the window's business, so never a default button
    Option,  // QRadioButton
    Tabs,    // QTabWidget; its font is its tabs'
    Page,    // a page of the tab container it is in, which sizes it
    Grid,    // FlexGrid
};

enum class Face { Ming, Roman };

struct Font {
    Face face = Face::Ming;
    double points = 0;  // 0: the container's font
    bool bold = false;
    bool underline = false;
};

enum Flag : unsigned {
    Hidden = 1,
    NoTabStop = 2,  // reached by the mouse only; SetInputColors makes such a box read-only
    Disabled = 4,
};

struct Control {
    const char* name;  // members of a control array carry their index: "txtTKDateU(1)"
    const char* in;    // the container's name; empty for the window
    Kind kind;
    int x, y, w, h;  // twips, relative to the container
    int tab;         // designed tab position; -1: not in the keyboard's walk
    const char* caption;
    Font font = {};
    unsigned flags = 0;
};

constexpr Font kMing1125{Face::Ming, 11.25};
constexpr Font kMing1125B{Face::Ming, 11.25, true};
constexpr Font kMing1125U{Face::Ming, 11.25, false, true};
constexpr Font kMing12{Face::Ming, 12};
constexpr Font kMing12B{Face::Ming, 12, true};
constexpr Font kMing18B{Face::Ming, 18, true};
constexpr Font kRoman1575B{Face::Roman, 15.75, true};

using enum Kind;

// In creation order, which is also the stacking order. A field label's box ends 45 twips
// before its box; the loop widens it to the left where it is narrower than 1800 twips.
// clang-format off
const Control kControls[] = {
    // name              in            kind    x      y     w      h     tab caption  font, flags
    {"fmQV318",          "",           Form,   0,     0,    12330, 9195, -1, "fmQV318", kMing1125},

    // Heading band.
    {"elaHead",          "",           Panel,  0,     0,    12330, 495,  -1, ""},
    {"lblHead(0)",       "elaHead",    Label,  90,    60,   2100,  390,  -1, "QV318", kRoman1575B},
    {"lblHead(1)",       "elaHead",    Label,  2790,  45,   6600,  420,  -1, "票券回收作業",
                                               kMing18B},
    {"lblHead(2)",       "elaHead",    Label,  9750,  60,   2490,  390,  -1, "2000/00/00",
                                               kRoman1575B},

    // Operation buttons.
    {"optTKUse",         "",           Option, 2865,  510,  1605,  525,  46, "票券回收", kMing12B},
    {"optCancel",        "",           Option, 4536,  510,  1605,  525,  47, "取消回收", kMing12B},
    {"optTKVoid",        "",           Option, 6188,  510,  1605,  525,  49, "票券作廢", kMing12B},
    {"optDelete",        "",           Option, 7841,  510,  1935,  525,  48, "刪除票券記錄",
                                               kMing12B, Hidden},

    // The pages.
    {"tabPage",          "",           Tabs,   75,    1080, 12090, 3450, -1, "", kMing12},
    {"fraPage(0)",       "tabPage",    Page,   0,     0,    0,     0,    -1, "回收作業"},
    {"fraPage(1)",       "tabPage",    Page,   0,     0,    0,     0,    -1, "批次回收作業"},

    // First page: single vouchers.
    {"txtTKDateU(0)",    "fraPage(0)", Box,    3630,  150,  2640,  375,  0,  ""},
    {"",                 "fraPage(0)", Field,  2670,  150,  915,   375,  -1, "回收日:"},
    {"txtUStoreID(0)",   "fraPage(0)", Box,    3630,  660,  3300,  375,  1,  "", {}, NoTabStop},
    {"cmdUStoreID(0)",   "fraPage(0)", Button, 6990,  660,  705,   375,  2,  "..."},
    {"",                 "fraPage(0)", Field,  2430,  660,  1155,  375,  -1, "回收分店:"},
    {"txtTKRemark",      "fraPage(0)", Box,    3630,  1185, 4785,  375,  3,  ""},
    {"",                 "fraPage(0)", Field,  2880,  1185, 705,   375,  -1, "備註:"},
    {"txtDispTKType(0)", "fraPage(0)", Box,    3630,  1695, 750,   375,  4,  "", {}, NoTabStop},
    {"txtTKDscp(0)",     "fraPage(0)", Box,    4380,  1695, 3120,  375,  5,  "",
                                               {}, NoTabStop | Disabled},
    {"cmdTKType(0)",     "fraPage(0)", Button, 7530,  1695, 705,   375,  6,  "..."},
    {"txtTKType(0)",     "fraPage(0)", Box,    8250,  1695, 750,   375,  7,  "", {}, Hidden},
    {"",                 "fraPage(0)", Field,  2865,  1695, 720,   375,  -1, "券別:"},
    {"txtTKNo",          "fraPage(0)", Box,    3630,  2220, 3300,  375,  8,  ""},
    {"cmdTKNo",          "fraPage(0)", Button, 6990,  2220, 705,   375,  9,  "..."},
    {"",                 "fraPage(0)", Field,  2400,  2220, 1185,  375,  -1, "回收券號:"},

    // Second page: ranges.
    {"txtTKDateU(1)",    "fraPage(1)", Box,    3720,  180,  2640,  375,  32, ""},
    {"",                 "fraPage(1)", Field,  1800,  180,  1875,  375,  -1, "回收日(查詢日):"},
    {"txtUStoreID(1)",   "fraPage(1)", Box,    3720,  675,  3300,  375,  27, "", {}, NoTabStop},
    {"cmdUStoreID(1)",   "fraPage(1)", Button, 7080,  675,  525,   375,  28, "..."},
    {"",                 "fraPage(1)", Field,  2520,  675,  1155,  375,  -1, "回收分店:"},
    {"txtDispTKType(1)", "fraPage(1)", Box,    3720,  1185, 1260,  375,  31, ""},
    {"txtTKDscp(1)",     "fraPage(1)", Box,    5040,  1185, 2550,  375,  29, "",
                                               {}, NoTabStop | Disabled},
    {"cmdTKType(1)",     "fraPage(1)", Button, 7650,  1170, 525,   375,  39, "..."},
    {"txtTKType(1)",     "fraPage(1)", Box,    8220,  1170, 750,   375,  38, "", {}, Hidden},
    {"",                 "fraPage(1)", Field,  3000,  1185, 675,   375,  -1, "卷別:"},
    {"txtTKNoB",         "fraPage(1)", Box,    3720,  1680, 3300,  375,  33, ""},
    {"cmdTKNoB",         "fraPage(1)", Button, 7110,  1680, 525,   375,  30, "..."},
    {"",                 "fraPage(1)", Field,  2520,  1680, 1155,  375,  -1, "回收起號:"},
    {"txtTKNoE",         "fraPage(1)", Box,    3720,  2220, 3300,  375,  40, ""},
    {"cmdTKNoE",         "fraPage(1)", Button, 7110,  2220, 525,   375,  41, "..."},
    {"",                 "fraPage(1)", Field,  2520,  2220, 1155,  375,  -1, "回收迄號:"},
    {"cmdExec",          "fraPage(1)", Button, 9270,  1950, 1485,  645,  50, "開始作業", kMing12B},

    // The result grid.
    {"fgList",           "",           Grid,   120,   4620, 12000, 3945, -1, ""},

    // Status band. The stop button lies over the connection label while a range runs.
    {"elaSBar",          "",           Panel,  0,     8640, 12330, 555,  -1, ""},
    {"lblMode",          "elaSBar",    Label,  120,   105,  1545,  360,  -1, "作業模式", kMing12},
    {"elaMsg",           "elaSBar",    Panel,  1725,  105,  7440,  360,  -1, ""},
    {"lblStatus",        "elaSBar",    Label,  9390,  105,  1440,  360,  -1, "連線狀態",
                                               kMing1125U},
    {"cmdStop",          "elaSBar",    Button, 9390,  60,   1440,  450,  -1, "停止 (Esc)",
                                               kMing1125B, Hidden},
    {"cmdExit",          "elaSBar",    Button, 10890, 60,   1320,  450,  15, "&Z結束", kMing12},
};
// clang-format on

// The least width of a field label, so that a face wider than the designed one still fits.
constexpr int kFieldMinTw = 1800;

// What a screen reader says for the controls without a caption of their own: a box is named
// by its field label (which is also its buddy, the label link), a "..." button by what it
// opens. The second page's label reads "卷別:" as designed; it is spoken as the type.
struct Spoken {
    const char* control;
    const char* name;
    const char* label;  // the field label's caption, or null
};
// clang-format off
const Spoken kSpoken[] = {
    {"txtTKDateU(0)",    "回收日",            "回收日:"},
    {"txtUStoreID(0)",   "回收分店",          "回收分店:"},
    {"cmdUStoreID(0)",   "選擇回收分店",      nullptr},
    {"txtTKRemark",      "備註",              "備註:"},
    {"txtDispTKType(0)", "券別",              "券別:"},
    {"txtTKDscp(0)",     "券名",              nullptr},
    {"txtTKType(0)",     "券別代碼",          nullptr},
    {"cmdTKType(0)",     "選擇券別",          nullptr},
    {"txtTKNo",          "回收券號",          "回收券號:"},
    {"cmdTKNo",          "以鍵盤輸入回收券號", nullptr},
    {"txtTKDateU(1)",    "回收日(查詢日)",    "回收日(查詢日):"},
    {"txtUStoreID(1)",   "回收分店",          "回收分店:"},
    {"cmdUStoreID(1)",   "選擇回收分店",      nullptr},
    {"txtDispTKType(1)", "券別",              "卷別:"},
    {"txtTKDscp(1)",     "券名",              nullptr},
    {"txtTKType(1)",     "券別代碼",          nullptr},
    {"cmdTKType(1)",     "選擇券別",          nullptr},
    {"txtTKNoB",         "回收起號",          "回收起號:"},
    {"cmdTKNoB",         "以鍵盤輸入回收起號", nullptr},
    {"txtTKNoE",         "回收迄號",          "回收迄號:"},
    {"cmdTKNoE",         "以鍵盤輸入回收迄號", nullptr},
    {"tabPage",          "作業頁",            nullptr},
    {"fgList",           "回收結果",          nullptr},
    {"cmdStop",          "停止",              nullptr},
};
// clang-format on

// A caption as spoken: without its access key. The design puts the key's letter in front of
// the words ("&Z結束" reads 結束); elsewhere only the marker goes.
QString spokenCaption(const QString& caption) {
    if (caption.size() > 2 && caption.at(0) == u'&' && caption.at(1).isLetter() &&
        caption.at(1).unicode() < 0x80 && caption.at(2).unicode() >= 0x80)
        return caption.mid(2);
    QString out = caption;
    return out.remove(QRegularExpression(QStringLiteral("&(?=.)")));
}

QWidget* make(const Control& c, QWidget* window, QWidget* container) {
    const QString caption = QString::fromUtf8(c.caption);
    switch (c.kind) {
        case Form:
            window->setWindowTitle(caption);
            return window;
        case Panel:
            return new ElasticPanel(container);
        case Label:
        case Field: {
            auto* l = new QLabel(caption, container);
            l->setAlignment(c.kind == Field ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignCenter);
            return l;
        }
        case Box:
            return new QLineEdit(container);
        case Button: {
            auto* b = new QPushButton(caption, container);
            b->setAutoDefault(false);
            if (caption.contains(u'&')) b->setAccessibleName(spokenCaption(caption));
            return b;
        }
        case Option:
            return new QRadioButton(caption, container);
        case Tabs:
            return new QTabWidget(container);
        case Page: {
            auto* page = new QWidget;
            static_cast<QTabWidget*>(container)->addTab(page, caption);
            return page;
        }
        case Grid:
            return new FlexGrid(container);
    }
    return nullptr;
}

// Twips become pixels in one place (dlg::setTwRect), which also keeps the designed box on
// the control for the rules that work in twips.
void place(QWidget* w, const Control& c) {
    QRect box(c.x, c.y, c.w, c.h);
    switch (c.kind) {
        case Form:
            dlg::resizeClientTw(w, c.w, c.h);
            return;
        case Page:
            return;
        case Field:
            box.setLeft(std::min(c.x, c.x + c.w - kFieldMinTw));
            break;
        default:
            break;
    }
    dlg::setTwRect(w, box);
}

void applyFont(QWidget* w, const Font& f) {
    if (f.points <= 0) return;
    QFont font =
        f.face == Face::Roman ? dlg::romanFont(f.points, f.bold) : dlg::mingFont(f.points, f.bold);
    font.setUnderline(f.underline);
    if (auto* tabs = qobject_cast<QTabWidget*>(w))
        tabs->tabBar()->setFont(font);
    else
        w->setFont(font);
}

}  // namespace

void fmQV318::buildLayout() {
    QHash<QString, QWidget*> made;
    QList<std::pair<int, QWidget*>> walk;
    for (const Control& c : kControls) {
        const QString name = c.kind == Field ? QStringLiteral("lbl") + QString::fromUtf8(c.caption)
                                             : QString::fromUtf8(c.name);
        QWidget* container = *c.in ? made.value(QString::fromUtf8(c.in)) : this;
        Q_ASSERT(container);  // containers come before what they hold
        QWidget* w = make(c, this, container);
        w->setObjectName(name);
        made.insert(name, w);
        place(w, c);
        applyFont(w, c.font);
        if (c.flags & Hidden) w->hide();
        if (c.flags & Disabled) w->setEnabled(false);
        if (c.flags & NoTabStop) w->setFocusPolicy(Qt::ClickFocus);
        if (c.tab >= 0) walk.append({c.tab, w});
    }

    // Tab, Enter and the arrows walk the designed order.
    std::stable_sort(walk.begin(), walk.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    m_order.clear();
    for (const auto& [tab, w] : std::as_const(walk)) m_order.append(w);

    auto take = [&made](auto*& member, const QString& name) {
        member = qobject_cast<std::remove_reference_t<decltype(member)>>(made.value(name));
        Q_ASSERT(member);
    };
    auto item = [](const char* name, int index) {
        return QStringLiteral("%1(%2)").arg(QLatin1String(name)).arg(index);
    };
    take(elaHead, QStringLiteral("elaHead"));
    take(optTKUse, QStringLiteral("optTKUse"));
    take(optCancel, QStringLiteral("optCancel"));
    take(optTKVoid, QStringLiteral("optTKVoid"));
    take(optDelete, QStringLiteral("optDelete"));
    take(tabPage, QStringLiteral("tabPage"));
    take(txtTKRemark, QStringLiteral("txtTKRemark"));
    take(txtTKNo, QStringLiteral("txtTKNo"));
    take(cmdTKNo, QStringLiteral("cmdTKNo"));
    take(txtTKNoB, QStringLiteral("txtTKNoB"));
    take(cmdTKNoB, QStringLiteral("cmdTKNoB"));
    take(txtTKNoE, QStringLiteral("txtTKNoE"));
    take(cmdTKNoE, QStringLiteral("cmdTKNoE"));
    take(cmdExec, QStringLiteral("cmdExec"));
    take(fgList, QStringLiteral("fgList"));
    take(elaSBar, QStringLiteral("elaSBar"));
    take(lblMode, QStringLiteral("lblMode"));
    take(elaMsg, QStringLiteral("elaMsg"));
    take(lblStatus, QStringLiteral("lblStatus"));
    take(cmdStop, QStringLiteral("cmdStop"));
    take(cmdExit, QStringLiteral("cmdExit"));
    for (int i = 0; i < 3; ++i) take(lblHead[i], item("lblHead", i));
    for (int i = 0; i < 2; ++i) {
        take(txtTKDateU[i], item("txtTKDateU", i));
        take(txtUStoreID[i], item("txtUStoreID", i));
        take(cmdUStoreID[i], item("cmdUStoreID", i));
        take(txtDispTKType[i], item("txtDispTKType", i));
        take(txtTKDscp[i], item("txtTKDscp", i));
        take(txtTKType[i], item("txtTKType", i));
        take(cmdTKType[i], item("cmdTKType", i));
    }

    for (const Spoken& s : kSpoken) {
        QWidget* w = made.value(QString::fromUtf8(s.control));
        Q_ASSERT(w);
        w->setAccessibleName(QString::fromUtf8(s.name));
        if (!s.label) continue;
        // Both pages have a "回收分店:": the label on the box's own page.
        auto* label = w->parentWidget()->findChild<QLabel*>(
            QStringLiteral("lbl") + QString::fromUtf8(s.label), Qt::FindDirectChildrenOnly);
        Q_ASSERT(label);
        label->setBuddy(w);
    }

    // What the table does not hold: colours, bevels and frames.
    elaHead->setBevel(ElasticPanel::Bevel::Raised);
    elaHead->setBackColor(QColor(0, 64, 128));
    for (QLabel* l : lblHead) {
        l->setAttribute(Qt::WA_TranslucentBackground);
        l->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    }
    optTKUse->setChecked(true);
    for (QLineEdit* b : txtTKDscp) {
        // Disabled by design, but the clerk must read the type's name.
        QPalette pal = b->palette();
        pal.setColor(QPalette::Disabled, QPalette::Text, QColor(32, 32, 32));
        b->setPalette(pal);
    }
    fgList->setTabKeyNavigation(false);
    elaSBar->setBevel(ElasticPanel::Bevel::Raised);
    lblMode->setFrameShape(QFrame::Box);
    elaMsg->setAccessibleName(QStringLiteral("狀態列"));
    elaMsg->setAccessibleDescription(QStringLiteral("狀態列"));
    elaMsg->setBevel(ElasticPanel::Bevel::Sunken);
    elaMsg->setBackColor(QColor(255, 255, 255));
    elaMsg->setFloodColor(QColor(0, 120, 215));
    cmdStop->setFocusPolicy(Qt::NoFocus);
    cmdStop->setStyleSheet(QStringLiteral("QPushButton { color: #a00000; }"));
}
