-- Prepares a PostgreSQL server for qhq-server: the database "QHQ", its tables, and a login
-- that can do exactly what the server's statement policy lets stores do, and nothing more.
-- Run as a database superuser:
--   psql -v ON_ERROR_STOP=1 -v password='...' -f setup.sql
-- It can run again over an earlier setup (to add what a newer version brings): an existing
-- login keeps its password unless one is given, existing tables keep their rows.
-- Optional: -v login=NAME (default qhq_server), -v connections=N (default 20),
--           -v database=NAME (default QHQ),
--           -v schema=PATH (the table script, relative to this file; default voucher.sql),
--           -v temp_file_limit=SIZE (default 1GB), -v work_mem=SIZE (default 4MB).
\set ON_ERROR_STOP on
\if :{?login}
\else
    \set login qhq_server
\endif
SELECT NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'login') AS new_login \gset
\if :{?password}
\elif :new_login
    \echo 'setup.sql: give the login a password: psql -v password=... -f setup.sql'
    \quit
\endif
\if :{?connections}
\else
    \set connections 20
\endif
\if :{?database}
\else
    \set database QHQ
\endif
\if :{?schema}
\else
    \set schema voucher.sql
\endif
\if :{?temp_file_limit}
\else
    \set temp_file_limit 1GB
\endif
\if :{?work_mem}
\else
    \set work_mem 4MB
\endif

-- The login: a limit on sessions (db_workers of every instance, plus room for a restart) and
-- a time limit that holds even if the server's own setting is lost.
\if :new_login
CREATE ROLE :"login" LOGIN;
\endif
ALTER ROLE :"login" LOGIN CONNECTION LIMIT :connections;
\if :{?password}
ALTER ROLE :"login" PASSWORD :'password';
\endif
ALTER ROLE :"login" SET statement_timeout = '30s';
ALTER ROLE :"login" SET idle_in_transaction_session_timeout = '60s';
-- What one statement may take of the server: memory per sort or hash, and temporary files
-- (a recursive WITH or a cross join the policy allows would otherwise fill the disk). Only a
-- superuser can change temp_file_limit, so a store cannot lift it.
ALTER ROLE :"login" SET temp_file_limit = :'temp_file_limit';
ALTER ROLE :"login" SET work_mem = :'work_mem';

SELECT NOT EXISTS (SELECT FROM pg_database WHERE datname = :'database') AS new_database \gset
\if :new_database
CREATE DATABASE :"database" ENCODING 'UTF8' TEMPLATE template0;
\endif
\connect :database
SELECT to_regclass('public.tk_i') IS NULL AS new_tables \gset
\if :new_tables
\ir :schema
\endif

-- Nobody but the named logins gets in; no temporary tables, no new objects.
REVOKE ALL ON DATABASE :"database" FROM PUBLIC;
GRANT CONNECT ON DATABASE :"database" TO :"login";
REVOKE ALL ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO :"login";

-- What the default policy allows: changes on tk_i, queries on the system's tables.
GRANT SELECT, INSERT, UPDATE, DELETE ON tk_i TO :"login";
GRANT USAGE ON SEQUENCE tk_i_rno_seq TO :"login";
GRANT SELECT ON xxPARAM, xxCODE, xxAPLOG, store TO :"login";

-- Two stores taking the same voucher: headquarters keeps the first and registers the other.
\ir conflicts.sql

-- The second wall behind the server's statement policy: in this database, PUBLIC (so the
-- login too) loses the functions that sleep, take advisory locks, notify, change settings,
-- signal other sessions, read files or keep large objects, administer the server, show what
-- other sessions do, or run an SQL text of their own that no policy sees. A superuser keeps
-- them.
DO $$
DECLARE
    f regprocedure;
BEGIN
    FOR f IN
        SELECT p.oid::regprocedure FROM pg_proc p
        WHERE p.pronamespace = 'pg_catalog'::regnamespace
          AND p.proname LIKE ANY (ARRAY[
              'pg\_sleep%', 'pg\_advisory\_%', 'pg\_try\_advisory\_%', 'pg\_notify',
              'set\_config', 'pg\_cancel\_backend', 'pg\_terminate\_backend',
              'pg\_reload\_conf', 'pg\_rotate\_logfile%', 'pg\_read\_file', 'pg\_read\_binary\_file',
              'pg\_ls\_%', 'pg\_stat\_file', 'lo\_%', 'loread', 'lowrite', 'pg\_switch\_wal',
              'pg\_create\_restore\_point', 'pg\_backup\_%', 'pg\_promote', 'pg\_wal\_replay\_%',
              'pg\_%replication\_%', 'pg\_logical\_%', 'pg\_stat\_reset%', 'pg\_export\_snapshot',
              'pg\_import\_system\_collations', 'pg\_log\_backend\_memory\_contexts',
              'pg\_current\_logfile', 'pg\_stat\_get\_%', 'pg\_lock\_status', 'pg\_blocking\_pids',
              'pg\_safe\_snapshot\_blocking\_pids', 'pg\_show\_all\_settings',
              'pg\_show\_all\_file\_settings', 'pg\_cursor', 'pg\_prepared\_statement',
              'pg\_prepared\_xact', 'query\_to\_xml%', 'cursor\_to\_xml%', 'table\_to\_xml%',
              'schema\_to\_xml%', 'database\_to\_xml%'])
    LOOP
        EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', f);
    END LOOP;
END $$;

-- Catalog views and tables that show other sessions and their statements, roles, settings and
-- the server: PUBLIC may no longer read them in this database (nor change pg_settings).
DO $$
DECLARE
    r regclass;
BEGIN
    FOR r IN
        SELECT c.oid::regclass FROM pg_class c
        WHERE c.relnamespace = 'pg_catalog'::regnamespace AND c.relkind IN ('r', 'v')
          AND c.relname LIKE ANY (ARRAY[
              'pg\_stat%', 'pg\_locks', 'pg\_settings', 'pg\_file\_settings', 'pg\_roles',
              'pg\_user', 'pg\_group', 'pg\_auth\_members', 'pg\_db\_role\_setting',
              'pg\_prepared\_statements', 'pg\_prepared\_xacts', 'pg\_cursors', 'pg\_replication\_%',
              'pg\_timezone\_names', 'pg\_database', 'pg\_tablespace', 'pg\_hba\_file\_rules',
              'pg\_config', 'pg\_shmem\_allocations', 'pg\_backend\_memory\_contexts',
              'pg\_available\_extension%'])
    LOOP
        EXECUTE format('REVOKE ALL ON %s FROM PUBLIC', r);
    END LOOP;
END $$;
