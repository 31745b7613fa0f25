-- The tables of state.db. The engine applies this file to a new or empty database (every
-- statement is idempotent); the application never changes the schema, it only reads these tables
-- and makes four small writes. Test fixtures are built from this file too.
--
-- Declared types give each column the storage class its readers demand: TEXT for texts and JSON
-- texts, INTEGER for counters and flags, REAL for times (Unix seconds) and money (US dollars).
-- Every column is nullable except the key of job_state and its cancel flag, so that a row holding
-- only job_id, cancelled and updated_at can be inserted.
-- See docs/architecture/state-db.md for what each column means and who writes it.

CREATE TABLE IF NOT EXISTS job_state (
  job_id            TEXT PRIMARY KEY NOT NULL,
  status            TEXT,
  phase             TEXT,
  phase_label       TEXT,
  epub_id           TEXT,
  job_kind          TEXT,
  target_language   TEXT,
  model             TEXT,
  mode              TEXT,
  glossary_mode     TEXT,
  provider          TEXT,
  provider_batch_id TEXT,
  cancelled         INTEGER NOT NULL DEFAULT 0,
  current_chapter   INTEGER,
  total_chapters    INTEGER,
  error             TEXT,
  output_path       TEXT,
  submitted_at      REAL,
  finished_at       REAL,
  updated_at        REAL,
  usage_by_model    TEXT,
  glossary_cost_usd REAL,
  cost_usd          REAL,
  extra             TEXT,
  -- The engine's own copy of the request line that started the run (requests carry no keys),
  -- so that a run left running by an engine that died can be resumed. The application never
  -- reads it.
  request           TEXT
);

CREATE INDEX IF NOT EXISTS job_state_status_updated ON job_state (status, updated_at);
CREATE INDEX IF NOT EXISTS job_state_epub ON job_state (epub_id);
CREATE INDEX IF NOT EXISTS job_state_updated ON job_state (updated_at);

-- The chapter lists of a run (JSON arrays of texts, book order): fixed by the run's chapter plan
-- and as long as the book, so they are written once a run, apart from its job_state row that is
-- rewritten with every step. A row written before this table existed keeps them in its `extra`.
CREATE TABLE IF NOT EXISTS job_chapters (
  job_id         TEXT PRIMARY KEY NOT NULL,
  chapter_labels TEXT,
  chapter_sids   TEXT,
  updated_at     REAL
);

CREATE TABLE IF NOT EXISTS batch_state (
  id                   INTEGER PRIMARY KEY,
  epub_id              TEXT,
  job_id               TEXT,
  provider             TEXT,
  kind                 TEXT,
  status               TEXT,
  last_provider_status TEXT,
  last_check_error     TEXT,
  provider_batch_id    TEXT,
  output_path          TEXT,
  total_chapters       INTEGER,
  submitted_at         REAL,
  updated_at           REAL,
  next_check_at        REAL,
  finalized_at         REAL,
  seen_at              REAL,
  extra                TEXT
);

CREATE INDEX IF NOT EXISTS batch_state_job ON batch_state (job_id);
CREATE INDEX IF NOT EXISTS batch_state_epub ON batch_state (epub_id);
CREATE INDEX IF NOT EXISTS batch_state_status ON batch_state (status);

CREATE TABLE IF NOT EXISTS glossary_batch_state (
  id                   INTEGER PRIMARY KEY,
  epub_id              TEXT,
  job_id               TEXT,
  status               TEXT,
  stage                TEXT,
  stage_index          INTEGER,
  stage_total          INTEGER,
  provider             TEXT,
  model                TEXT,
  request_count        INTEGER,
  submitted_at         REAL,
  next_check_at        REAL,
  last_provider_status TEXT,
  last_check_error     TEXT,
  updated_at           REAL,
  extra                TEXT
);

CREATE INDEX IF NOT EXISTS glossary_batch_state_job ON glossary_batch_state (job_id);
CREATE INDEX IF NOT EXISTS glossary_batch_state_status ON glossary_batch_state (status);
