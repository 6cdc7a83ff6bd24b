#pragma once

#include <QString>
#include <QVariant>
#include <array>

class Connection;

// One whole tk_i row, in the record's own order (EStoreID before UStoreID).
struct TK_I_Rec {
    enum Field {
        RNo,
        CSNO,
        TKBatch,
        TKType,
        TKNo,
        TKPrice,
        TKDateS,
        TKDateU,
        TKDateE,
        CheckNo,
        StoreID,
        DelMark,
        EStoreID,
        UStoreID,
        TKRemark,
        FieldCount
    };
    std::array<QVariant, FieldCount> v;

    QVariant& operator[](Field f) { return v[f]; }
    const QVariant& operator[](Field f) const { return v[f]; }
};

// Inserts the record as a new row and stores the new RNo into it.
bool ADD_TK_I(TK_I_Rec& rec, Connection& cnt);
// Rewrites the row whose RNo is the record's first field.
bool UPD_TK_I(const TK_I_Rec& rec, Connection& cnt);
// The statement texts, as executed.
QString addTkIStatement(const TK_I_Rec& rec);
QString updTkIStatement(const TK_I_Rec& rec);
// A number written bare into SQL: its plain shortest form, 0 for an empty or non-numeric value.
QString plainNumber(const QVariant& value);
