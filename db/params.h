#pragma once

#include <QString>

// Single entries of the parameter table xxPARAM and the code table xxCODE, on gCNT.

// The SQL text buffer shared by the modules: holds the last statement they ran.
extern QString gSQL;

// True when the parameter exists with a non-empty value; value is set only when a row was
// found.
bool getParamValue(const QString& paramId, QString& value);
QString ParamValue(const QString& paramId);
bool SetParamValue(const QString& paramId, const QString& value);
// True when the code exists; remark is read only when a place is given.
bool getCodeDscp(const QString& codeType, const QString& code, QString& dscp,
                 QString* remark = nullptr);
QString getCodeRemark(const QString& codeType, const QString& code);
