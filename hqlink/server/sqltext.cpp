#include "hqlink/server/sqltext.h"

#include <pg_query.h>

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <initializer_list>

namespace {

// The parse tree of a text of small tokens ("select 1,1,1,...") costs about 25 µs a token to
// build and walk, all on the thread that serves every store: a 4 MiB frame would hold it for
// minutes. Stores send statements of a few hundred bytes.
constexpr qsizetype kMaxStatementBytes = 32 * 1024;

QString asciiLower(QStringView s) {
    QString out = s.toString();
    for (QChar& c : out)
        if (c.unicode() >= 'A' && c.unicode() <= 'Z') c = QChar(c.unicode() + 32);
    return out;
}

// A name the parser gives as a list of strings: ["pg_catalog", "pg_sleep"]. Each part as
// written: a quoted "public.tk_i" is one part holding a dot.
QStringList nameParts(const QJsonValue& list) {
    QStringList parts;
    for (const QJsonValue& v : list.toArray())
        parts << v.toObject().value(u"String").toObject().value(u"sval").toString();
    return parts;
}

// For the store's refusal text only; never compared.
QString dotted(const QStringList& parts) {
    return parts.join(u'.');
}

// A name's parts as one key: NUL never occurs in a name.
QString nameKey(const QStringList& parts) {
    return parts.join(QChar(0));
}

// Casts to these only convert a value. Any other target type (a catalog lookup such as
// regclass, a type with input code of its own) has to be listed with the functions.
bool plainType(const QStringList& name) {
    static const QSet<QString> types{
        QStringLiteral("bool"),        QStringLiteral("text"),     QStringLiteral("varchar"),
        QStringLiteral("bpchar"),      QStringLiteral("char"),     QStringLiteral("int2"),
        QStringLiteral("int4"),        QStringLiteral("int8"),     QStringLiteral("numeric"),
        QStringLiteral("float4"),      QStringLiteral("float8"),   QStringLiteral("date"),
        QStringLiteral("time"),        QStringLiteral("timetz"),   QStringLiteral("timestamp"),
        QStringLiteral("timestamptz"), QStringLiteral("interval"),
    };
    return (name.size() == 1 || (name.size() == 2 && name.first() == u"pg_catalog")) &&
           types.contains(name.last());
}

bool isChange(const QString& type) {
    return type == u"InsertStmt" || type == u"UpdateStmt" || type == u"DeleteStmt" ||
           type == u"MergeStmt";
}

// The statement's kind as the keyword it starts with, from the node type the parser gave it.
QString kindOf(const QString& type, const QJsonObject& n) {
    static const QHash<QString, QString> named{
        {QStringLiteral("SelectStmt"), QStringLiteral("select")},
        {QStringLiteral("InsertStmt"), QStringLiteral("insert")},
        {QStringLiteral("UpdateStmt"), QStringLiteral("update")},
        {QStringLiteral("DeleteStmt"), QStringLiteral("delete")},
        {QStringLiteral("MergeStmt"), QStringLiteral("merge")},
        {QStringLiteral("VariableShowStmt"), QStringLiteral("show")},
        {QStringLiteral("ConstraintsSetStmt"), QStringLiteral("set")},
        {QStringLiteral("CheckPointStmt"), QStringLiteral("checkpoint")},
        {QStringLiteral("SecLabelStmt"), QStringLiteral("security")},
        {QStringLiteral("IndexStmt"), QStringLiteral("create")},
        {QStringLiteral("DefineStmt"), QStringLiteral("create")},
        {QStringLiteral("RuleStmt"), QStringLiteral("create")},
        {QStringLiteral("ViewStmt"), QStringLiteral("create")},
        {QStringLiteral("CompositeTypeStmt"), QStringLiteral("create")},
        {QStringLiteral("CreatedbStmt"), QStringLiteral("create")},
        {QStringLiteral("DropdbStmt"), QStringLiteral("drop")},
        {QStringLiteral("RenameStmt"), QStringLiteral("alter")},
    };
    if (const auto it = named.constFind(type); it != named.constEnd()) return *it;
    const auto flag = [&](const char* key) { return n.value(QLatin1String(key)).toBool(); };
    if (type == u"TransactionStmt")  // TRANS_STMT_BEGIN, TRANS_STMT_ROLLBACK_TO, ...
        return n.value(u"kind").toString().mid(11).section(u'_', 0, 0).toLower();
    if (type == u"VariableSetStmt")
        return n.value(u"kind").toString().startsWith(u"VAR_RESET") ? QStringLiteral("reset")
                                                                    : QStringLiteral("set");
    if (type == u"GrantStmt" || type == u"GrantRoleStmt")
        return flag("is_grant") ? QStringLiteral("grant") : QStringLiteral("revoke");
    if (type == u"VacuumStmt")
        return flag("is_vacuumcmd") ? QStringLiteral("vacuum") : QStringLiteral("analyze");
    if (type == u"FetchStmt")
        return flag("ismove") ? QStringLiteral("move") : QStringLiteral("fetch");
    // Otherwise the first word of the type: AlterRoleStmt, CopyStmt, DeclareCursorStmt.
    qsizetype end = 1;
    while (end < type.size() && !type.at(end).isUpper()) ++end;
    return type.left(end).toLower();
}

// A node in a place that holds any node comes wrapped in its type ({"FuncCall": {...}}); one
// in a place of a single type comes bare. The bare ones the policy needs, by their place.
QString bareType(const QString& field, const QJsonObject& o) {
    if (o.contains(u"relname")) return QStringLiteral("RangeVar");  // nothing else has one
    if (field == u"larg" || field == u"rarg")
        return QStringLiteral("SelectStmt");  // join sides come wrapped
    if (field == u"withClause") return QStringLiteral("WithClause");
    if (field == u"intoClause" || field == u"into") return QStringLiteral("IntoClause");
    if (field == u"onConflictClause") return QStringLiteral("OnConflictClause");
    if (field == u"funccall") return QStringLiteral("FuncCall");
    static const QSet<QString> typeFields{
        QStringLiteral("typeName"),   QStringLiteral("ofTypename"), QStringLiteral("returnType"),
        QStringLiteral("sourcetype"), QStringLiteral("targettype"), QStringLiteral("datatype"),
        QStringLiteral("type_name"),  QStringLiteral("storedtype"), QStringLiteral("argType"),
    };
    if (typeFields.contains(field)) return QStringLiteral("TypeName");
    return {};
}

}  // namespace

// One pass over the tree; stops at the first thing the policy does not allow.
class StatementPolicy::Walk {
public:
    enum class Access { Read, Write };

    explicit Walk(const StatementPolicy& policy) : p(policy) {}

    QString refusal;

    bool kind(const QString& k) {
        if (p.m_kinds.any || p.m_kinds.names.contains(k)) return true;
        return refuse(QStringLiteral("總部不接受此類指令：") + k.toUpper());
    }

    bool members(const QJsonObject& n, Access a, std::initializer_list<QStringView> skip = {}) {
        for (auto it = n.begin(); it != n.end(); ++it) {
            const QJsonValue v = *it;
            if (!v.isObject() && !v.isArray()) continue;  // names, constants, positions
            const QString field = it.key();
            if (std::find(skip.begin(), skip.end(), field) != skip.end()) continue;
            if (!member(field, v, a)) return false;
        }
        return true;
    }

    bool member(const QString& field, const QJsonValue& v, Access a) {
        if (v.isArray()) {
            for (const QJsonValue& e : v.toArray())
                if (!member(field, e, a)) return false;
            return true;
        }
        if (!v.isObject()) return true;
        const QJsonObject o = v.toObject();
        if (o.size() == 1 && o.begin().key().front().isUpper() && o.begin()->isObject())
            return node(o.begin().key(), o.begin()->toObject(), a);
        return node(bareType(field, o), o, a);
    }

    bool node(const QString& type, const QJsonObject& n, Access a) {
        if (type == u"SelectStmt" || isChange(type)) return statement(type, n, false);
        if (type == u"RangeVar") return relation(n, a);
        if (type == u"FuncCall")
            return call(nameParts(n.value(u"funcname"))) && members(n, a, {u"funcname"});
        if (type == u"TypeName") {
            const QStringList name = nameParts(n.value(u"names"));
            if (!plainType(name) && !p.m_functions.allows(name, u"pg_catalog"))
                return refuse(QStringLiteral("總部不接受轉換型別：") + dotted(name));
            return members(n, a, {u"names"});
        }
        if (type == u"A_Expr") return op(n.value(u"name")) && members(n, a, {u"name"});
        if (type == u"SortBy") return op(n.value(u"useOp")) && members(n, a, {u"useOp"});
        if (type == u"SubLink")  // x op ANY (SELECT ...), x op ALL (...)
            return op(n.value(u"operName")) && members(n, a, {u"operName"});
        // The database runs f(x) for x.f and (x).f when f is not a column (attribute notation):
        // a call the grammar does not show as one.
        if (type == u"ColumnRef") {
            const QJsonArray fields = n.value(u"fields").toArray();
            if (fields.size() < 2) return true;  // a lone name is a column or a whole row
            return field(fields.last());
        }
        if (type == u"A_Indirection") {
            for (const QJsonValue& v : n.value(u"indirection").toArray())
                if (!field(v)) return false;
            return members(n, a, {u"indirection"});
        }
        // Calls the grammar spells as expressions or FROM items of their own.
        if (type == u"XmlExpr")  // IS_XMLPARSE, IS_XMLELEMENT, ...
            return call({n.value(u"op").toString().mid(3).toLower()}) && members(n, a);
        if (type == u"XmlSerialize") return call({QStringLiteral("xmlserialize")}) && members(n, a);
        if (type == u"RangeTableFunc") return call({QStringLiteral("xmltable")}) && members(n, a);
        if (type == u"RangeTableSample")
            return call(nameParts(n.value(u"method"))) && members(n, a, {u"method"});
        return members(n, a);
    }

    // A query or a change, anywhere in the tree (`top`: the statement itself).
    bool statement(const QString& type, const QJsonObject& n, bool top) {
        // A VALUES list feeding an INSERT is part of the insert, not a query of its own.
        const bool values = type == u"SelectStmt" && !top && n.contains(u"valuesLists");
        if (!values && !kind(kindOf(type, n))) return false;
        if (type == u"InsertStmt" &&
            n.value(u"onConflictClause").toObject().value(u"action").toString() ==
                u"ONCONFLICT_UPDATE" &&
            !kind(QStringLiteral("update")))
            return false;
        if (type == u"MergeStmt") {
            for (const QJsonValue& w : n.value(u"mergeWhenClauses").toArray()) {
                const QString command = w.toObject()
                                            .value(u"MergeWhenClause")
                                            .toObject()
                                            .value(u"commandType")
                                            .toString();  // CMD_UPDATE, CMD_INSERT, ...
                if (command != u"CMD_NOTHING" && !kind(command.mid(4).toLower())) return false;
            }
        }
        const qsizetype scope = m_ctes.size();
        bool ok = !n.contains(u"withClause") || with(n.value(u"withClause").toObject());
        for (auto it = n.begin(); ok && it != n.end(); ++it) {
            const QString& f = it.key();
            if (f == u"withClause") continue;
            if (f == u"relation")  // the target of a change: a table, never a WITH name
                ok = relation(it->toObject(), Access::Write);
            else if (f == u"intoClause")
                ok = p.m_kinds.any ? member(f, *it, Access::Write)
                                   : refuse(QStringLiteral("總部不接受 SELECT INTO"));
            else if (f == u"lockingClause")  // its names are FROM items, checked there
                ok = p.m_kinds.any || p.m_kinds.names.contains(QStringLiteral("lock")) ||
                     refuse(QStringLiteral("總部不接受鎖定資料列"));
            else
                ok = member(f, *it, Access::Read);
        }
        m_ctes.resize(scope);
        return ok;
    }

    // Brings the WITH names into scope for the rest of the statement that owns them.
    bool with(const QJsonObject& w) {
        const bool recursive = w.value(u"recursive").toBool();
        const QJsonArray ctes = w.value(u"ctes").toArray();
        const auto cteOf = [](const QJsonValue& v) {
            return v.toObject().value(u"CommonTableExpr").toObject();
        };
        // With RECURSIVE every query of the list sees every name; otherwise only the names
        // before its own (inside it, its own name is whatever that name was outside).
        if (recursive)
            for (const QJsonValue& v : ctes) m_ctes << cteOf(v).value(u"ctename").toString();
        for (const QJsonValue& v : ctes) {
            const QJsonObject cte = cteOf(v);
            if (!members(cte, Access::Read)) return false;
            if (!cte.value(u"ctequery").toObject().contains(u"SelectStmt") && !p.m_kinds.any)
                return refuse(QStringLiteral("總部不接受在 WITH 中修改資料"));
            if (!recursive) m_ctes << cte.value(u"ctename").toString();
        }
        return true;
    }

    bool relation(const QJsonObject& r, Access a) {
        const QString relname = r.value(u"relname").toString();
        const QString schema = r.value(u"schemaname").toString();
        if (schema.isEmpty() && a == Access::Read && m_ctes.contains(relname)) return true;
        QStringList name{relname};
        if (!schema.isEmpty()) name.prepend(schema);
        const QString catalog = r.value(u"catalogname").toString();
        if (!catalog.isEmpty()) name.prepend(catalog);
        if (a == Access::Write)
            return p.m_write.allows(name, u"public") ||
                   refuse(QStringLiteral("總部不接受寫入資料表：") + dotted(name));
        return p.m_read.allows(name, u"public") ||
               refuse(QStringLiteral("總部不接受讀取資料表：") + dotted(name));
    }

    bool call(const QStringList& name) {
        return p.m_functions.allows(name, u"pg_catalog") ||
               refuse(QStringLiteral("總部不接受呼叫函式：") + dotted(name));
    }

    // Unqualified operators are the catalog's own (stores cannot create any); one named in
    // another schema runs whatever function its owner gave it.
    bool op(const QJsonValue& name) {
        const QStringList parts = nameParts(name);
        if (parts.size() < 2 || p.m_functions.any) return true;
        return (parts.size() == 2 && parts.first() == u"pg_catalog") ||
               refuse(QStringLiteral("總部不接受使用運算子：") + dotted(parts));
    }

    // A field selection: `name` must be what the database takes for a column, never a call.
    bool field(const QJsonValue& v) {
        const QJsonObject o = v.toObject();
        if (!o.contains(u"String")) return true;  // x.*, x[1]
        const QString name = o.value(u"String").toObject().value(u"sval").toString();
        if (p.fieldAllowed(name)) return true;
        return refuse(p.m_columnsKnown
                          ? QStringLiteral("總部不接受選取欄位：") + name
                          : QStringLiteral("總部尚未讀取資料表欄位，不接受選取欄位：") + name);
    }

private:
    bool refuse(const QString& why) {
        refusal = why;
        return false;
    }

    const StatementPolicy& p;
    QStringList m_ctes;  // WITH names in scope, innermost last
};

StatementPolicy::List StatementPolicy::makeList(const QStringList& names) {
    List l;
    for (const QString& name : names) {
        if (name == QLatin1String("*")) l.any = true;
        l.names.insert(nameKey(asciiLower(name).split(u'.')));
    }
    return l;
}

// A qualified name passes when listed as written, or when its schema is the one that holds the
// listed unqualified names.
bool StatementPolicy::List::allows(const QStringList& name, QStringView implicitSchema) const {
    if (any || names.contains(nameKey(name))) return true;
    return name.size() == 2 && name.first() == implicitSchema && names.contains(name.last());
}

bool StatementPolicy::fieldAllowed(const QString& name) const {
    if (m_functions.any || m_functions.allows({name}, u"pg_catalog")) return true;
    return m_columns.contains(name);
}

QString StatementPolicy::columnsQuery() const {
    // Field selections cannot call anything the policy refuses when any function may run.
    if (m_functions.any) return {};
    QString where;
    if (!m_read.any && !m_write.any) {
        QStringList names;
        for (const QSet<QString>* list : {&m_read.names, &m_write.names}) {
            for (const QString& key : *list) {
                QStringList parts = key.split(QChar(0));
                if (parts.size() == 1) parts.prepend(QStringLiteral("public"));
                if (parts.size() != 2) continue;
                QString quoted = parts.join(u'.');
                quoted.replace(u'\'', QStringLiteral("''"));
                names << u'\'' + quoted + u'\'';
            }
        }
        if (names.isEmpty()) names << QStringLiteral("''");
        where = QStringLiteral(" and n.nspname || '.' || lower(c.relname) in (") +
                names.join(u',') + u')';
    }
    // A column name that is also a function's name could be either: it counts as a call.
    return QStringLiteral(
               "select distinct a.attname from pg_attribute a join pg_class c on c.oid = "
               "a.attrelid join pg_namespace n on n.oid = c.relnamespace where a.attnum > 0 and "
               "not a.attisdropped and c.relkind in ('r', 'v', 'm', 'f', 'p', 'c')") +
           where +
           QStringLiteral(
               " and a.attname !~ '[;\\t]' and not exists (select from "
               "pg_proc p where p.proname = a.attname)");
}

void StatementPolicy::setColumns(const QSet<QString>& columns) {
    m_columns = columns;
    m_columnsKnown = true;
}

StatementPolicy::StatementPolicy(const QStringList& kinds, const QStringList& writeTables,
                                 const QStringList& readTables, const QStringList& functions)
    : m_kinds(makeList(kinds)),
      m_write(makeList(writeTables)),
      m_read(makeList(readTables)),
      m_functions(makeList(functions)) {}

QString StatementPolicy::check(const QString& sql) const {
    // The parser reads a C string: it would judge only the text before a NUL.
    if (sql.contains(QChar(0))) return QStringLiteral("指令含有無效字元");
    const QByteArray text = sql.toUtf8();
    if (text.size() > kMaxStatementBytes)
        return QStringLiteral("總部不接受過長的指令（上限 %1 位元組）").arg(kMaxStatementBytes);
    const PgQueryParseResult parsed = pg_query_parse(text.constData());
    QString error;
    QByteArray tree;
    if (parsed.error)
        error = QString::fromUtf8(parsed.error->message);
    else
        tree = QByteArray(parsed.parse_tree);
    pg_query_free_parse_result(parsed);
    if (!error.isEmpty() || tree.isEmpty()) return QStringLiteral("指令寫法無法辨識：") + error;
    QJsonParseError jsonError{};
    const QJsonDocument doc = QJsonDocument::fromJson(tree, &jsonError);
    if (doc.isNull())  // nested deeper than the JSON reader goes
        return QStringLiteral("指令寫法無法辨識：") + jsonError.errorString();

    const QJsonArray statements = doc.object().value(u"stmts").toArray();
    if (statements.isEmpty()) return QStringLiteral("沒有指令");
    if (statements.size() > 1) return QStringLiteral("每個訊框只能有一個指令");
    if (m_kinds.any && m_write.any && m_read.any && m_functions.any) return {};

    const QJsonObject stmt = statements.first().toObject().value(u"stmt").toObject();
    if (stmt.size() != 1) return QStringLiteral("指令寫法無法辨識");
    const QString type = stmt.begin().key();
    const QJsonObject node = stmt.begin()->toObject();
    Walk walk(*this);
    // Any other kind of statement is judged by its name, and every table it names counts as
    // written.
    const bool ok = type == u"SelectStmt" || isChange(type)
                        ? walk.statement(type, node, true)
                        : walk.kind(kindOf(type, node)) && walk.members(node, Walk::Access::Write);
    return ok ? QString() : walk.refusal;
}
