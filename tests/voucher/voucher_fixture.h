#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "suite/statusline.h"
#include "platform/uihost.h"
#include "tests/support/testsupport.h"
#include "voucher/fdtk_i.h"
#include "voucher/voucherform.h"

// A store database (SQLite file or a fresh PostgreSQL database) opened as gCNT with the
// dialect set, a program folder with its logs, a fixed clock, a recording host and a form.
class VoucherDb {
public:
    // Opens a store database; postgres needs the server of scripts/test.
    bool open(bool postgres, QString* why);
    void close();
    ~VoucherDb() { close(); }

    // A voucher row; empty texts are stored as empty, dates as given ("" = NULL).
    void addVoucher(const QString& type, const QString& no, const QString& ustore = {},
                    const QString& dateU = {}, const QString& delMark = {},
                    const QString& remark = {});
    // The row as texts (NULL reads as "<null>"); empty list when there is none.
    QStringList row(const QString& type, const QString& no, const QStringList& cols);
    int count(const QString& sql);

    QTemporaryDir dir;
    bool postgres = false;
    QString pgDatabase;
    std::optional<testsupport::PgServer> pg;
    QString connectionText;
};

class EngineFixture : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override;
    void TearDown() override;

    bool exec(const QString& no, const QString& remark = QStringLiteral("備註"),
              const QString& date = QStringLiteral("2024/05/01"),
              const QString& store = QStringLiteral("S09"));
    QStringList lastLine() const;

    VoucherDb db;
    HeadlessUiHost host;
    RecordingStatusPanel status;
    std::unique_ptr<VoucherForm> form;
};

std::string backendName(const ::testing::TestParamInfo<bool>& info);
