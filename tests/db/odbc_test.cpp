#include <gtest/gtest.h>

#include <QSettings>

#include "core/globals.h"
#include "db/connection.h"
#include "tests/support/testsupport.h"

// A text for a driver we do not open natively goes through unixODBC: here the PostgreSQL ODBC
// driver (Debian odbc-postgresql) named by its library path, against the private server.
TEST(Odbc, PassesOtherDriversThroughUnixOdbc) {
    QV_REQUIRE_PG(pg);
    const QString library = QSettings("/etc/odbcinst.ini", QSettings::IniFormat)
                                .value("PostgreSQL Unicode/Driver")
                                .toString();
    ASSERT_FALSE(library.isEmpty()) << "odbc-postgresql is not installed";
    const QString db = testsupport::createPgDatabase(pg, "qvt_odbc");
    const QString text =
        QStringLiteral("DRIVER={%6};SERVER=%1;PORT=%2;DATABASE=%3;UID=%4;PWD=%5")
            .arg(pg.host, QString::number(pg.port), db, pg.user, pg.password, library);
    {
        Connection cn;
        ASSERT_TRUE(cn.open(text))
            << (cn.errors().isEmpty() ? std::string("no error")
                                      : cn.errors().last().description.toStdString());
        EXPECT_EQ(cn.provider(), "MSDASQL.1");
        EXPECT_EQ(cn.database().driverName(), "QODBC");
        cn.execute("create table t (k varchar(10), v varchar(20))");
        EXPECT_EQ(cn.execute("insert into t values ('a', 'x''y'), ('b', null)"), 2);
        auto rs = cn.query("select k, v from t order by k");
        ASSERT_FALSE(rs->eof());
        EXPECT_EQ(rs->text("V"), "x'y");
        rs->moveNext();
        EXPECT_TRUE(rs->isNull("v"));
        rs->moveNext();
        EXPECT_TRUE(rs->eof());
        rs->close();
        EXPECT_THROW(cn.execute("select * from no_such_table"), std::exception);
        EXPECT_FALSE(cn.errors().isEmpty());
        // The password never shows in what the layer records.
        for (const DbError& e : cn.errors()) EXPECT_FALSE(e.description.contains(pg.password));
        cn.close();
    }
    testsupport::dropPgDatabase(pg, db);
}
