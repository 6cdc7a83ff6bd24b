#include "suite/formservices.h"

#include <QMetaProperty>
#include <QObject>
#include <QRegularExpression>

#include "core/globals.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "platform/placement.h"
#include "platform/sysinfo.h"

namespace {

const QString kHide = QStringLiteral("_X_");

// Only real (declared) properties are written: a control without the property is skipped
// instead of growing a dynamic one.
bool writeDeclared(QObject* o, const char* name, const QVariant& value) {
    const int i = o->metaObject()->indexOfProperty(name);
    if (i < 0) return false;
    const QMetaProperty p = o->metaObject()->property(i);
    return p.isWritable() && p.write(o, value);
}

QVariant readDeclared(QObject* o, const char* name) {
    const int i = o->metaObject()->indexOfProperty(name);
    return i < 0 ? QVariant() : o->metaObject()->property(i).read(o);
}

QString prefix(const QObject* o) {
    return o->objectName().left(3).toLower();
}

QString colorRule(const QString& kind, unsigned bgr) {
    const unsigned r = bgr & 0xFF, g = (bgr >> 8) & 0xFF, b = (bgr >> 16) & 0xFF;
    return QStringLiteral("%1 { background-color: rgb(%2, %3, %4); }")
        .arg(kind)
        .arg(r)
        .arg(g)
        .arg(b);
}

// Paints the control's background, keeping whatever else its style sheet says. The colour is
// a rule for the control's own kind: a bare declaration would reach its children too, such
// as the context menu of a text box.
void paintInput(QObject* o, unsigned bgr) {
    static const QRegularExpression ours(
        QStringLiteral("\\s*\\w+ \\{ background-color: rgb\\([^)]*\\); \\}"));
    static const QRegularExpression bare(QStringLiteral("background-color:[^;{}]*;"));
    // Style sheets write a namespace's "::" as "--".
    const QString kind = QString::fromLatin1(o->metaObject()->className())
                             .replace(QStringLiteral("::"), QStringLiteral("--"));
    QString sheet = readDeclared(o, "styleSheet").toString();
    sheet.remove(ours);
    if (!sheet.contains(u'{')) {
        // Declarations without a rule (written before, or by the form): they become the
        // control's own rule, without an older colour.
        sheet.remove(bare);
        sheet = sheet.trimmed();
        if (!sheet.isEmpty()) sheet = kind + QStringLiteral(" { ") + sheet + QStringLiteral(" }");
    }
    writeDeclared(o, "styleSheet", sheet + colorRule(kind, bgr));
}

// Kinds by class, as the widget library names them; QObject::inherits needs no link.
bool isTextBox(const QObject* o) {
    return o->inherits("QLineEdit") || o->inherits("QTextEdit") || o->inherits("QPlainTextEdit");
}

}  // namespace

QString captionKey(const QString& objectName) {
    static const QRegularExpression array(QStringLiteral("^(.*)\\((\\d+)\\)$"));
    const QRegularExpressionMatch m = array.match(objectName);
    return m.hasMatch() ? m.captured(1) + m.captured(2) : objectName;
}

void ClearInputBoxes(QObject* form) {
    if (!form) return;
    for (QObject* o : form->findChildren<QObject*>()) {
        const QString p = prefix(o);
        if (p != QLatin1String("txt") && p != QLatin1String("cbo")) continue;
        skipFault([&] {
            if (o->inherits("QComboBox")) {
                // A list-only combo box refuses free text; its choice stays.
                if (readDeclared(o, "editable").toBool())
                    writeDeclared(o, "currentText", QString());
            } else if (!writeDeclared(o, "text", QString())) {
                writeDeclared(o, "plainText", QString());
            }
        });
    }
}

void SetInputColors(QObject* form) {
    if (!form) return;
    for (QObject* o : form->findChildren<QObject*>()) {
        skipFault([&] {
            if (isTextBox(o)) {
                const int policy = readDeclared(o, "focusPolicy").toInt();
                const bool tabStop = (policy & Qt::TabFocus) != 0;
                writeDeclared(o, "readOnly", !tabStop);
                paintInput(o, tabStop ? kEditableColor : kReadOnlyColor);
            } else if (o->inherits("QComboBox")) {
                writeDeclared(o, "enabled", true);
                paintInput(o, kEditableColor);
            } else if (o->inherits("QRadioButton")) {
                writeDeclared(o, "enabled", true);
            }
        });
    }
}

QString captionFilePath() {
    const QString name = gCaptionFile.isEmpty() ? QStringLiteral("Caption.txt") : gCaptionFile;
    return sysinfo::programDir() + u'/' + name;
}

void LoadFormCaptions(QObject* form) {
    skipFault([&] {
        if (!form) return;
        const QString file = captionFilePath();
        if (!FileExists(file)) return;
        const QString section = form->objectName();
        const QString title = ReadINI(file, section, QStringLiteral("frmCaption"));
        if (!title.isEmpty()) writeDeclared(form, "windowTitle", title);
        for (QObject* o : form->findChildren<QObject*>()) {
            skipFault([&] {
                const QString p = prefix(o);
                const bool relabel = p == QLatin1String("lbl") || p == QLatin1String("cmd") ||
                                     p == QLatin1String("fra") || p == QLatin1String("chk");
                if (!relabel && p != QLatin1String("txt")) return;
                const QString value = ReadINI(file, section, captionKey(o->objectName()));
                if (value.isEmpty()) return;
                if (value == kHide) {
                    writeDeclared(o, "visible", false);
                } else if (relabel) {
                    // A frame shows its caption as a title, the others as text.
                    if (!writeDeclared(o, "title", value)) writeDeclared(o, "text", value);
                }
            });
        }
    });
}

void SetFormCenter(QObject* form) {
    skipFault([&] { placement::place(form, placement::Anchor::Center); });
}
