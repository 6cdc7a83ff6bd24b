-- Changes bound for headquarters, written with the change itself, oldest first (Seq);
-- removed once headquarters answered "00".
CREATE TABLE tk_outbox (
    Seq BIGSERIAL PRIMARY KEY,
    Created TIMESTAMP,
    TKType VARCHAR(10),
    TKNo VARCHAR(30),
    Statement TEXT NOT NULL,
    Attempts INTEGER NOT NULL DEFAULT 0,
    LastError VARCHAR(1000),
    -- The sender that has it in hand (computer/process) and since when (ms since 1970).
    ClaimedBy VARCHAR(100),
    ClaimedAt BIGINT,
    -- Refused for good: waits for the staff (QV318 --outbox retry / drop).
    SetAside INTEGER NOT NULL DEFAULT 0,
    -- How many times in a row headquarters gave LastError.
    Repeats INTEGER NOT NULL DEFAULT 0
);
