-- Tables of the voucher work, in every store database and in the headquarters database.
CREATE TABLE tk_i (
    RNo SERIAL PRIMARY KEY,
    CSNO VARCHAR(20),
    TKBatch VARCHAR(20),
    TKType VARCHAR(10) NOT NULL,
    TKNo VARCHAR(30) NOT NULL,
    TKPrice NUMERIC(12, 2),
    TKDateS TIMESTAMP,
    TKDateU TIMESTAMP,
    TKDateE TIMESTAMP,
    CheckNo VARCHAR(20),
    StoreID VARCHAR(10),
    DelMark VARCHAR(1),
    UStoreID VARCHAR(10),
    EStoreID VARCHAR(10),
    TKRemark VARCHAR(100),
    FileDate TIMESTAMP DEFAULT now(),
    UpdDate TIMESTAMP
);
CREATE UNIQUE INDEX tk_i_type_no ON tk_i (TKType, TKNo);

CREATE TABLE xxPARAM (
    RNo SERIAL PRIMARY KEY,
    ParamID VARCHAR(30) NOT NULL,
    ParamName VARCHAR(60),
    ParamValue VARCHAR(255),
    Remark VARCHAR(255),
    FileDate TIMESTAMP,
    UpdDate TIMESTAMP
);
CREATE UNIQUE INDEX xxparam_id ON xxPARAM (ParamID);

CREATE TABLE xxCODETYPE (
    CodeType VARCHAR(20) NOT NULL PRIMARY KEY,
    Dscp VARCHAR(60),
    ProgCode VARCHAR(20)
);

CREATE TABLE xxCODE (
    CodeType VARCHAR(20) NOT NULL,
    Code VARCHAR(20) NOT NULL,
    Dscp VARCHAR(60),
    Remark VARCHAR(255),
    ProgCode VARCHAR(20),
    PRIMARY KEY (CodeType, Code)
);

CREATE TABLE xxAPLOG (
    RNo SERIAL PRIMARY KEY,
    UserID VARCHAR(20),
    LoginWS VARCHAR(30),
    ProgID VARCHAR(20),
    ActionID VARCHAR(40),
    Action VARCHAR(40),
    LogMsg VARCHAR(1000),
    Remark VARCHAR(1000),
    FileDate TIMESTAMP
);

CREATE TABLE store (
    StoreID VARCHAR(10) NOT NULL PRIMARY KEY,
    StoreName VARCHAR(40),
    ZoneNo VARCHAR(10),
    ListNo INTEGER
);
CREATE INDEX store_zone_list ON store (ZoneNo, ListNo);
