-- The register of conflicts, included by setup.sql in the headquarters database (re-runnable).
--
-- Each store redeems against its own copy of tk_i and forwards the statement afterwards, so two
-- stores can both take the same voucher. Headquarters keeps the first: a redeem or void that
-- arrives for a voucher another store has already redeemed or voided changes nothing and is
-- written down here instead, with both stores' values. The store is still answered "done"
-- (the statement ran); the row count it gets is 0.
-- A second run finds them in place: no notices about that.
SET client_min_messages = warning;
CREATE TABLE IF NOT EXISTS tk_conflict (
    RNo BIGSERIAL PRIMARY KEY,
    TKType VARCHAR(10) NOT NULL,
    TKNo VARCHAR(30) NOT NULL,
    -- What headquarters holds and keeps: the first store's redemption or void.
    FirstUStoreID VARCHAR(10),
    FirstDateU TIMESTAMP,
    FirstDelMark VARCHAR(1),
    FirstRemark VARCHAR(100),
    FirstUpdDate TIMESTAMP,
    -- What the later statement would have written (DelMark NULL: it set none).
    UStoreID VARCHAR(10),
    TKDateU TIMESTAMP,
    DelMark VARCHAR(1),
    TKRemark VARCHAR(100),
    UpdDate TIMESTAMP,
    -- When headquarters kept it out (database clock).
    FileDate TIMESTAMP NOT NULL DEFAULT localtimestamp
);
-- The store that sent the change, from its credential or login (never from the statement),
-- and what the change was ('UPDATE', 'DELETE', 'INSERT'). NULL in rows of earlier versions.
ALTER TABLE tk_conflict ADD COLUMN IF NOT EXISTS SenderStoreID VARCHAR(10);
ALTER TABLE tk_conflict ADD COLUMN IF NOT EXISTS Kind VARCHAR(6);
CREATE INDEX IF NOT EXISTS tk_conflict_filedate ON tk_conflict (FileDate);
CREATE INDEX IF NOT EXISTS tk_conflict_voucher ON tk_conflict (TKType, TKNo);
RESET client_min_messages;

-- The store a session speaks for: a store's own login (the direct link) by that login; the
-- server's login (a member of qhq_relay) by the store it names for each statement in
-- qhq.store_id, '' when it names none. NULL for anyone else: headquarters' own staff.
CREATE OR REPLACE FUNCTION qhq_sender() RETURNS varchar
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
    s varchar;
BEGIN
    SELECT l.StoreID INTO s FROM public.qhq_store_login l WHERE l.Login = session_user;
    IF FOUND THEN
        RETURN s;
    END IF;
    -- Direct membership only: a superuser is a member of every role, and is not a store.
    IF EXISTS (SELECT FROM pg_auth_members m
               WHERE m.roleid = 'qhq_relay'::regrole
                 AND m.member = (SELECT oid FROM pg_roles WHERE rolname = session_user)) THEN
        RETURN coalesce(current_setting('qhq.store_id', true), '');
    END IF;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION qhq_sender() FROM PUBLIC;

-- A store changes only what is free or its own: it may not take a voucher another store
-- redeemed or voided, cancel or delete another store's, nor write another store's id. What it
-- may not do is not applied (the store is answered as for any conflict: done, no row) and is
-- registered once with the sending store. Headquarters' staff are not held to it.
CREATE OR REPLACE FUNCTION tk_i_store_rights() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
    sender varchar := public.qhq_sender();
    old_store varchar := '';
    new_store varchar := '';
    voucher_type varchar;
    voucher_no varchar;
    -- As in the register's other rows: the DelMark the statement set, NULL when it left it.
    later_delmark varchar;
BEGIN
    IF TG_OP <> 'INSERT' THEN
        old_store := coalesce(OLD.UStoreID, '');
        voucher_type := OLD.TKType;
        voucher_no := OLD.TKNo;
    END IF;
    IF TG_OP <> 'DELETE' THEN
        new_store := coalesce(NEW.UStoreID, '');
        voucher_type := coalesce(voucher_type, NEW.TKType);
        voucher_no := coalesce(voucher_no, NEW.TKNo);
    END IF;
    IF sender IS NULL OR (old_store IN ('', sender) AND new_store IN ('', sender)) THEN
        RETURN CASE WHEN TG_OP = 'DELETE' THEN OLD ELSE NEW END;
    END IF;
    IF TG_OP = 'INSERT' THEN
        later_delmark := NEW.DelMark;
    ELSIF TG_OP = 'UPDATE' AND NEW.DelMark IS DISTINCT FROM OLD.DelMark THEN
        later_delmark := NEW.DelMark;
    END IF;
    -- A store sends a change again when its answer was lost: register that statement once.
    IF NOT EXISTS (
        SELECT 1 FROM public.tk_conflict c
        WHERE c.TKType = voucher_type AND c.TKNo = voucher_no
          AND c.SenderStoreID = sender AND c.Kind = TG_OP
          AND c.FirstUStoreID IS NOT DISTINCT FROM
              CASE WHEN TG_OP <> 'INSERT' THEN OLD.UStoreID END
          AND c.UStoreID IS NOT DISTINCT FROM CASE WHEN TG_OP <> 'DELETE' THEN NEW.UStoreID END
          AND c.TKDateU IS NOT DISTINCT FROM CASE WHEN TG_OP <> 'DELETE' THEN NEW.TKDateU END
          AND c.DelMark IS NOT DISTINCT FROM later_delmark
          AND c.TKRemark IS NOT DISTINCT FROM CASE WHEN TG_OP <> 'DELETE' THEN NEW.TKRemark END
          AND c.UpdDate IS NOT DISTINCT FROM CASE WHEN TG_OP <> 'DELETE' THEN NEW.UpdDate END)
    THEN
        IF TG_OP = 'INSERT' THEN
            INSERT INTO public.tk_conflict (TKType, TKNo, UStoreID, TKDateU, DelMark, TKRemark,
                                            UpdDate, SenderStoreID, Kind)
            VALUES (voucher_type, voucher_no, NEW.UStoreID, NEW.TKDateU, later_delmark,
                    NEW.TKRemark, NEW.UpdDate, sender, TG_OP);
        ELSIF TG_OP = 'DELETE' THEN
            INSERT INTO public.tk_conflict (TKType, TKNo, FirstUStoreID, FirstDateU, FirstDelMark,
                                            FirstRemark, FirstUpdDate, SenderStoreID, Kind)
            VALUES (voucher_type, voucher_no, OLD.UStoreID, OLD.TKDateU, OLD.DelMark,
                    OLD.TKRemark, OLD.UpdDate, sender, TG_OP);
        ELSE
            INSERT INTO public.tk_conflict (TKType, TKNo, FirstUStoreID, FirstDateU, FirstDelMark,
                                            FirstRemark, FirstUpdDate, UStoreID, TKDateU, DelMark,
                                            TKRemark, UpdDate, SenderStoreID, Kind)
            VALUES (voucher_type, voucher_no, OLD.UStoreID, OLD.TKDateU, OLD.DelMark,
                    OLD.TKRemark, OLD.UpdDate, NEW.UStoreID, NEW.TKDateU, later_delmark,
                    NEW.TKRemark, NEW.UpdDate, sender, TG_OP);
        END IF;
    END IF;
    IF old_store NOT IN ('', sender) AND new_store = sender THEN
        RAISE NOTICE 'conflict: voucher % % already taken by store %, change by store % kept out',
            voucher_type, voucher_no, old_store, sender;
    ELSE
        RAISE NOTICE 'refused: % of voucher % % by store %, held by %, to be held by %', TG_OP,
            voucher_type, voucher_no, sender, coalesce(nullif(old_store, ''), 'no store'),
            coalesce(nullif(new_store, ''), 'no store');
    END IF;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION tk_i_store_rights() FROM PUBLIC;

-- Before every other trigger on tk_i (they fire in the order of their names).
CREATE OR REPLACE TRIGGER tk_i_0_store_rights
    BEFORE INSERT OR UPDATE OR DELETE ON tk_i
    FOR EACH ROW
    EXECUTE FUNCTION tk_i_store_rights();

-- Runs with its owner's rights, so the server's login fires it without any right on the
-- register itself. Its own search path: nothing a session sets can redirect its names.
-- TG_ARGV[0] is 'delmark' when the statement set DelMark (a void does, a redeem does not; the
-- row's old DelMark is no value of the statement).
CREATE OR REPLACE FUNCTION tk_i_keep_first_redemption() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
    later_delmark VARCHAR(1) := CASE WHEN TG_ARGV[0] = 'delmark' THEN NEW.DelMark END;
BEGIN
    -- A store sends a change again when its answer was lost: register that statement once.
    IF NOT EXISTS (
        SELECT 1 FROM public.tk_conflict c
        WHERE c.TKType = OLD.TKType AND c.TKNo = OLD.TKNo
          AND c.FirstUStoreID = OLD.UStoreID AND c.UStoreID = NEW.UStoreID
          AND c.TKDateU IS NOT DISTINCT FROM NEW.TKDateU
          AND c.DelMark IS NOT DISTINCT FROM later_delmark
          AND c.TKRemark IS NOT DISTINCT FROM NEW.TKRemark
          AND c.UpdDate IS NOT DISTINCT FROM NEW.UpdDate) THEN
        INSERT INTO public.tk_conflict (TKType, TKNo, FirstUStoreID, FirstDateU, FirstDelMark,
                                        FirstRemark, FirstUpdDate, UStoreID, TKDateU, DelMark,
                                        TKRemark, UpdDate, SenderStoreID, Kind)
        VALUES (OLD.TKType, OLD.TKNo, OLD.UStoreID, OLD.TKDateU, OLD.DelMark, OLD.TKRemark,
                OLD.UpdDate, NEW.UStoreID, NEW.TKDateU, later_delmark, NEW.TKRemark,
                NEW.UpdDate, public.qhq_sender(), 'UPDATE');
    END IF;
    RAISE NOTICE 'conflict: voucher % % already taken by store %, change by store % kept out',
        OLD.TKType, OLD.TKNo, OLD.UStoreID, NEW.UStoreID;
    RETURN NULL;  -- the row stays as the first store left it, and later triggers do not fire
END
$$;
REVOKE ALL ON FUNCTION tk_i_keep_first_redemption() FROM PUBLIC;

-- Only an update that hands a taken voucher to another store: a cancel (empty store), a change
-- by the same store (its own redemption again, or a statement sent twice) and every other
-- update go through untouched. Only the store tells whether a voucher is taken. Triggers fire
-- in the order of their names: a statement that sets DelMark meets the first one, which
-- registers it and stops it; one that does not meets only the second.
CREATE OR REPLACE TRIGGER tk_i_keep_first_1_delmark
    BEFORE UPDATE OF DelMark ON tk_i
    FOR EACH ROW
    WHEN (coalesce(OLD.UStoreID, '') <> '' AND coalesce(NEW.UStoreID, '') <> ''
          AND NEW.UStoreID <> OLD.UStoreID)
    EXECUTE FUNCTION tk_i_keep_first_redemption('delmark');
CREATE OR REPLACE TRIGGER tk_i_keep_first_2_store
    BEFORE UPDATE OF UStoreID ON tk_i
    FOR EACH ROW
    WHEN (coalesce(OLD.UStoreID, '') <> '' AND coalesce(NEW.UStoreID, '') <> ''
          AND NEW.UStoreID <> OLD.UStoreID)
    EXECUTE FUNCTION tk_i_keep_first_redemption('store');

-- The login reads the register for `qhq-server conflicts`; it never writes it. Stores reach it
-- only where policy/read_tables lists it (the default does not).
REVOKE ALL ON tk_conflict FROM PUBLIC;
GRANT SELECT ON tk_conflict TO :"login";
