/*
 * Checks the shaper routines that prepare SQL text before it runs. A table of Lift cases drives
 * one parameterized test of liftLiterals. For each case, liftLiterals either turns quoted literals
 * into ? marks with their values listed in order, or returns false so the statement runs as
 * written. Separate tests cover an empty literal, the qv_ renaming of Left and Right calls, and
 * the statement classifiers.
 */
#include <gtest/gtest.h>

#include <QString>
#include <QVariantList>

#include "db/shaper.h"

namespace {

// One liftLiterals case; name becomes the test's suffix, so it must stay a valid gtest name.
struct Lift {
    const char* name;
    QString sql;
    // Passed as liftLiterals' second argument; every case here sets it, which is why a bracketed
    // name is refused.
    bool sqlite;
    // Expected return; when false, shape and values are not compared at all.
    bool lifted;
    QString shape;
    QVariantList values;
};

// What becomes a bound value and what must stay in the text because a bound value would mean
// something else there.
const Lift kLifts[] = {
    {"WhereValues",
     QStringLiteral("select A from tk_i where TKNo = '0015' and TKType='G5'"),
     true,
     true,
     QStringLiteral("select A from tk_i where TKNo = ? and TKType=?"),
     {QStringLiteral("0015"), QStringLiteral("G5")}},
    {"DoubledQuoteIsOneQuote",
     QStringLiteral("update t set R = 'it''s' where K = 'a'"),
     true,
     true,
     QStringLiteral("update t set R = ? where K = ?"),
     {QStringLiteral("it's"), QStringLiteral("a")}},
    {"WordAfterLiteralKeepsItsBlank",
     QStringLiteral("select A from t where K='x'and B=1"),
     true,
     true,
     QStringLiteral("select A from t where K=? and B=1"),
     {QStringLiteral("x")}},
    {"SelectListStays",
     QStringLiteral("select 'S001' as Store, A from t where K = 'k'"),
     true,
     true,
     QStringLiteral("select 'S001' as Store, A from t where K = ?"),
     {QStringLiteral("k")}},
    {"SubquerySelectListStaysOuterWhereLifts",
     QStringLiteral("select A from t where B in (select 'x' from u) and C = 'y'"),
     true,
     true,
     QStringLiteral("select A from t where B in (select 'x' from u) and C = ?"),
     {QStringLiteral("y")}},
    {"OrderByStays", QStringLiteral("select A from t order by 'A'"), true, false, {}, {}},
    {"PrefixedLiteralRunsAsGiven",
     QStringLiteral("select A from t where K = X'0A'"),
     true,
     false,
     {},
     {}},
    {"CommentRunsAsGiven",
     QStringLiteral("select A from t where K = 'a' -- note"),
     true,
     false,
     {},
     {}},
    {"PlaceholderRunsAsGiven",
     QStringLiteral("select A from t where K = 'a' and B = ?"),
     true,
     false,
     {},
     {}},
    {"TwoStatementsRunAsGiven",
     QStringLiteral("delete from t where K = 'a'; delete from u"),
     true,
     false,
     {},
     {}},
    {"BracketNameOnSqliteRunsAsGiven",
     QStringLiteral("select [A] from t where K = 'a'"),
     true,
     false,
     {},
     {}},
    {"UnterminatedRunsAsGiven",
     QStringLiteral("select A from t where K = 'a"),
     true,
     false,
     {},
     {}},
    {"OtherStatementsRunAsGiven",
     QStringLiteral("create table t (K text default 'a')"),
     true,
     false,
     {},
     {}},
};

class LiftLiterals : public ::testing::TestWithParam<Lift> {};

TEST_P(LiftLiterals, GivesShapeAndValues) {
    const Lift& c = GetParam();
    QString shape;
    QVariantList values;
    // ASSERT ends the case on a wrong return, so shape and values are never checked for a
    // statement lifted when it should not be, or the reverse.
    ASSERT_EQ(shaper::liftLiterals(c.sql, c.sqlite, shape, values), c.lifted);
    if (!c.lifted) return;
    EXPECT_EQ(shape, c.shape);
    EXPECT_EQ(values, c.values);
}

// Names each instance after its case, e.g. Shaper/LiftLiterals.GivesShapeAndValues/WhereValues.
INSTANTIATE_TEST_SUITE_P(Shaper, LiftLiterals, ::testing::ValuesIn(kLifts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Shaper, AnEmptyLiteralIsAnEmptyTextNotNull) {
    QString shape;
    QVariantList values;
    ASSERT_TRUE(shaper::liftLiterals(QStringLiteral("update t set R = '' where K = 'k'"), true,
                                     shape, values));
    // values[0] comes from the '' in SET and values[1] from the 'k' in WHERE; the empty one must
    // be a non-null empty string, so it binds as empty text and not as SQL NULL.
    ASSERT_EQ(values.size(), 2);
    EXPECT_FALSE(values[0].isNull());
    EXPECT_FALSE(values[0].toString().isNull());
    EXPECT_TRUE(values[0].toString().isEmpty());
}

// Only Left and Right followed by a parenthesis get the qv_ prefix, with their case kept, even
// with a blank before the parenthesis. A left join has no parenthesis, and calls inside a literal,
// a block comment or a bracketed name stay as they are.
TEST(Shaper, RenamesOnlyCallsOutsideQuotesAndComments) {
    EXPECT_EQ(shaper::renameSqliteCalls(
                  QStringLiteral("select Left(A, 2), RIGHT (B,1) from t left join u on 1=1")),
              QStringLiteral("select qv_Left(A, 2), qv_RIGHT (B,1) from t left join u on 1=1"));
    EXPECT_EQ(shaper::renameSqliteCalls(QStringLiteral("select 'Left(x)' /* right(y) */ from t")),
              QStringLiteral("select 'Left(x)' /* right(y) */ from t"));
    EXPECT_EQ(shaper::renameSqliteCalls(QStringLiteral("select [left](a) from t")),
              QStringLiteral("select [left](a) from t"));
}

// isSelect skips leading blanks and both kinds of comment. firstWord lower-cases the first
// keyword. A create inside an insert's literal does not count as a schema change.
TEST(Shaper, KindsOfStatement) {
    EXPECT_TRUE(shaper::isSelect(QStringLiteral("  -- why\n /* more */ SELECT 1")));
    EXPECT_FALSE(shaper::isSelect(QStringLiteral("update t set a = 1")));
    EXPECT_EQ(shaper::firstWord(QStringLiteral("  Rollback to savepoint x")),
              QStringLiteral("rollback"));
    EXPECT_TRUE(shaper::changesSchema(QStringLiteral(" ALTER TABLE t ADD c int")));
    EXPECT_FALSE(shaper::changesSchema(QStringLiteral("insert into t values ('create')")));
}

}  // namespace
