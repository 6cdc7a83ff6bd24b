/*
 * Tests VoucherForm's entry handlers: DataCheck, the number box with Enter and the keypad, the
 * date box, and range execution from start and end boxes. Each handler checks its inputs and then
 * passes the numbers to the voucher engine. SetUp fills the type, description, store and date on
 * both pages so that the checks pass by default. Each test then breaks one input and reads the
 * grid through processed(). The host's scripted answers (msgAnswers, inputAnswers) stand in for
 * the dialogs.
 */
#include <gtest/gtest.h>

#include "core/globals.h"
#include "db/connection.h"
#include "tests/voucher/voucher_fixture.h"

class EntryTest : public EngineFixture {
protected:
    // Stops early if the fixture skipped or failed, so form is not used. Page 0 serves single
    // entry and page 1 serves the range.
    void SetUp() override {
        EngineFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (int p = 0; p < 2; ++p) {
            form->page[p].txtTKType = "GIFT";
            form->page[p].txtTKDscp = QStringLiteral("禮券");
            form->page[p].txtUStoreID = "S09";
            form->page[p].txtTKDateU = "2024/05/01";
        }
    }
    // The voucher number of each grid line, in order, from column 2.
    QStringList processed() const {
        QStringList out;
        for (int r = 0; r < form->fgList.rows(); ++r) out << form->fgList.text(r, 2);
        return out;
    }
};

// Only op 0 needs the store and the date. The store is checked first, so when both are missing
// only the store message appears.
TEST_P(EntryTest, RedeemNeedsStoreThenDate) {
    struct Case {
        int op;
        QString store, date;
        QStringList shown;
        bool ok;
    } cases[] = {
        {0, "", "", {QStringLiteral("回收票券時，一定要指定回收的分店")}, false},
        {0, "S09", "", {QStringLiteral("回收票券時，一定要指定回收日")}, false},
        {0, "S09", "2024/05/01", {}, true},
        {3, "", "", {}, true},
        {1, "", "", {}, true},
    };
    for (const Case& c : cases) {
        host.clear();
        form->OpMode = c.op;
        EXPECT_EQ(form->DataCheck(c.store, c.date), c.ok);
        EXPECT_EQ(host.messages(), c.shown);
    }
}

// FixedLen 6 sets the width that numbers are cut or zero-padded to.
TEST_P(EntryTest, SingleVoucherByEnterAndKeypad) {
    db.addVoucher("GIFT", "123456");
    db.addVoucher("GIFT", "000042");
    form->FixedLen = 6;
    QStringList selected;
    // Records which box each run asks to select afterwards.
    QObject::connect(form.get(), &VoucherForm::selectAllRequested,
                     [&](const QString& c, int) { selected << c; });

    form->txtTKNo = "12345678";  // too long: cut without a word
    form->txtTKNo_KeyDown(65);   // other keys are not handled
    EXPECT_EQ(form->fgList.rows(), 0);
    form->txtTKNo_KeyDown(13);
    EXPECT_EQ(form->txtTKNo, "123456");
    EXPECT_EQ(processed(), QStringList{"123456"});
    EXPECT_EQ(selected, QStringList{"txtTKNo"});
    EXPECT_EQ(db.row("GIFT", "123456", {"TKRemark"}), QStringList{""});

    // A number of only spaces is treated as empty and asks for a number.
    form->txtTKNo = "  ";
    form->txtTKNo_KeyDown(13);
    EXPECT_EQ(host.messages().last(), QStringLiteral("請輸入票券號碼"));

    // A keypad answer that is too long is refused with a message, unlike the typed box, which cuts
    // it silently.
    host.inputAnswers = {QStringLiteral("12345678")};
    form->cmdTKNo_Click();
    EXPECT_EQ(host.messages().last(), QStringLiteral("輸入的票券號碼太長"));
    EXPECT_EQ(form->fgList.rows(), 1);

    // The keypad pads "42" with zeros to six characters, giving "000042", and the remark box is
    // applied.
    host.inputAnswers = {QStringLiteral("42")};
    form->txtTKRemark = QStringLiteral("鍵盤");
    form->cmdTKNo_Click();
    EXPECT_EQ(form->txtTKNo, "000042");
    EXPECT_EQ(processed().last(), "000042");
    EXPECT_EQ(db.row("GIFT", "000042", {"TKRemark"}), QStringList{QStringLiteral("鍵盤")});

    host.inputAnswers = {std::nullopt};  // the clerk leaves the keypad
    form->cmdTKNo_Click();
    EXPECT_EQ(form->fgList.rows(), 2);

    form->page[0].txtUStoreID.clear();  // the check comes first
    form->txtTKNo = "123456";
    form->txtTKNo_KeyDown(13);
    EXPECT_EQ(host.messages().last(), QStringLiteral("回收票券時，一定要指定回收的分店"));
    EXPECT_EQ(form->fgList.rows(), 2);
}

// With a YYYY/MM/DD calendar, eight bare digits are completed with separators. Impossible dates
// are refused, the box is left as typed and the status shows a format error. Empty or blank text
// is accepted unchanged.
TEST_P(EntryTest, DateBoxCompletesOrRefuses) {
    gCalendar = "YYYY/MM/DD";
    gDateSep = "/";
    struct Case {
        QString typed;
        bool accept;
        QString after;
    } cases[] = {
        {"20240501", true, "2024/05/01"},
        {"2024/13/01", false, "2024/13/01"},
        {"", true, ""},
        {"  ", true, "  "},
        {"2024/02/30", false, "2024/02/30"},
    };
    for (const Case& c : cases) {
        status.captions.clear();
        form->page[1].txtTKDateU = c.typed;
        EXPECT_EQ(form->txtTKDateU_Validate(1), c.accept) << c.typed.toStdString();
        EXPECT_EQ(form->page[1].txtTKDateU, c.after);
        EXPECT_EQ(status.captions,
                  c.accept ? QStringList{} : QStringList{QStringLiteral("日期格式錯誤")});
    }
    EXPECT_TRUE(host.messages().isEmpty());
}

// A000003 is missing, so the range handles 1 and 2, stops there with the not-found message and
// leaves A000004 unredeemed. Numbers advance within their prefix and width.
TEST_P(EntryTest, RangesRunUntilTheFirstFailure) {
    for (const char* no : {"A000001", "A000002", "A000004", "A000005"}) db.addVoucher("GIFT", no);
    form->txtTKNoB = "A000001";
    form->txtTKNoE = "A000005";
    form->cmdExec_Click();
    EXPECT_EQ(processed(), (QStringList{"A000001", "A000002"}));
    EXPECT_EQ(host.messages(), QStringList{QStringLiteral("所指定的票券號不存在:A000003")});
    EXPECT_EQ(db.row("GIFT", "A000004", {"UStoreID"}), QStringList{""});

    // End box empty: one voucher, and the end box shows the start number.
    host.clear();
    form->txtTKNoB = "A000004";
    form->txtTKNoE = "";
    form->cmdExec_Click();
    EXPECT_EQ(form->txtTKNoE, "A000004");
    EXPECT_EQ(processed().last(), "A000004");
    EXPECT_TRUE(host.messages().isEmpty());
}

// Each refusal shows exactly one message and adds no grid line.
TEST_P(EntryTest, RangeRefusals) {
    struct Case {
        int fixedLen;
        QString start, end;
        QString shown;  // empty: a message of our own about the start length
    } cases[] = {
        {0, "00010", "00005", QStringLiteral("起號不應該大於迄號")},
        {0, "  ", "00005", QStringLiteral("需輸入起號")},
        {6, "1234567", "1", QStringLiteral("輸入的票券號碼太長")},
        {6, "1", "1234567", QStringLiteral("輸入的票券號碼太長")},
        {0, "123", "125", QString()},
    };
    for (const Case& c : cases) {
        host.clear();
        form->FixedLen = c.fixedLen;
        form->txtTKNoB = c.start;
        form->txtTKNoE = c.end;
        form->cmdExec_Click();
        ASSERT_EQ(host.messages().size(), 1) << c.start.toStdString();
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(host.messages()[0], c.shown);
        }
        EXPECT_EQ(form->fgList.rows(), 0);
    }
    // Batch page check uses the batch page's boxes.
    host.clear();
    form->FixedLen = 0;
    form->page[1].txtTKDateU.clear();
    // The end box is empty, so the date check on page 1 is what refuses the run.
    form->txtTKNoB = "A00001";
    form->cmdExec_Click();
    EXPECT_EQ(host.messages(), QStringList{QStringLiteral("回收票券時，一定要指定回收日")});
}

// The boxes keep the short keypad answers, and the range pads each number to ten digits: 1234
// becomes 0000001234, up to 0000001236.
TEST_P(EntryTest, FixedLengthRangeAndKeypadBoxes) {
    for (const char* no : {"0000001234", "0000001235", "0000001236"}) db.addVoucher("GIFT", no);
    form->FixedLen = 10;
    host.inputAnswers = {QStringLiteral("1234"), QStringLiteral("1236"), std::nullopt};
    form->cmdTKNoB_Click();
    form->cmdTKNoE_Click();
    form->cmdTKNoE_Click();  // left without confirming: the box keeps its text
    EXPECT_EQ(form->txtTKNoB, "1234");
    EXPECT_EQ(form->txtTKNoE, "1236");
    form->cmdExec_Click();
    EXPECT_EQ(processed(), (QStringList{"0000001234", "0000001235", "0000001236"}));
    // A range passes no remark, so column 9 stays empty.
    for (int r = 0; r < 3; ++r) EXPECT_EQ(form->fgList.text(r, 9), "");  // no remark in a range
}

// Texts the columns cannot take never reach the engine: a control character (a tab would
// move the grid's cells, a NUL breaks the statement on PostgreSQL) or more than the column
// holds. The clerk is told why and nothing is changed.
TEST_P(EntryTest, BoxesRefuseControlCharactersAndOverlongTexts) {
    const QString ctrlNo = QStringLiteral("票券號碼不可含有 Tab、換行等控制字元，請重新輸入");
    const QString ctrlRemark = QStringLiteral("備註說明不可含有 Tab、換行等控制字元，請重新輸入");
    const QString tooLong = QStringLiteral("輸入的票券號碼太長");
    const QString remarkTooLong = QStringLiteral("備註說明太長，最多 100 個字");
    const QString nul(QChar(0));
    enum Way { Enter, Keypad, Range };
    struct Case {
        const char* name;
        Way way;
        QString number, remark;
        QString shown;
    } cases[] = {
        {"tab in number", Enter, "A1\t2", "", ctrlNo},
        {"NUL in number", Enter, "A1" + nul, "", ctrlNo},
        {"line break in number", Keypad, "A1\n", "", ctrlNo},
        {"tab in remark", Enter, "A1", QStringLiteral("好\t壞"), ctrlRemark},
        {"NUL in remark", Keypad, "A1", "x" + nul + "y", ctrlRemark},
        {"number over 30", Enter, QString(31, u'9'), "", tooLong},
        {"remark over 100", Enter, "A1", QString(101, u'備'), remarkTooLong},
        {"tab in start number", Range, "A1\t", "", ctrlNo},
        {"NUL in start number", Range, "A100001" + nul, "", ctrlNo},
    };
    // A1 is the only voucher; every refused case must leave it unredeemed.
    db.addVoucher("GIFT", "A1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        form->txtTKRemark = c.remark;
        switch (c.way) {
            case Enter:
                form->txtTKNo = c.number;
                form->txtTKNo_KeyDown(13);
                break;
            case Keypad:
                host.inputAnswers = {c.number};
                form->cmdTKNo_Click();
                break;
            case Range:
                form->txtTKNoB = c.number;
                form->txtTKNoE = "";
                form->cmdExec_Click();
                break;
        }
        // Exactly the one reason message and no run error box.
        EXPECT_EQ(host.messages(), QStringList{c.shown});
        EXPECT_TRUE(host.boxes().isEmpty()) << host.boxes().join(u'\n').toStdString();
        EXPECT_EQ(form->fgList.rows(), 0);
        EXPECT_EQ(db.row("GIFT", "A1", {"UStoreID"}), QStringList{""});
    }
    // Exactly as wide as the columns goes through.
    host.clear();
    form->txtTKNo = "A1";
    // A remark of exactly 100 characters is accepted and stored whole.
    form->txtTKRemark = QString(100, u'備');
    form->txtTKNo_KeyDown(13);
    EXPECT_TRUE(host.messages().isEmpty()) << host.messages().join(u'\n').toStdString();
    EXPECT_EQ(db.row("GIFT", "A1", {"TKRemark"}), QStringList{QString(100, u'備')});
}

// Runs every entry test once for each backend parameter.
INSTANTIATE_TEST_SUITE_P(Backends, EntryTest, ::testing::Values(false, true), backendName);
