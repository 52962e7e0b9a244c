-- Schema version 1 of the companion's state database.
--
-- Identifiers are 32 lowercase hexadecimal digits, times are UTC texts of the form
-- YYYY-MM-DDTHH:MM:SSZ (so text order is time order), flags are the integers 0 and 1, and JSON
-- columns hold canonical JSON. Rows of characters, channels, observed keys and sessions are never
-- deleted, so no foreign key needs an ON DELETE action.

CREATE TABLE schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE channels (
  channel_id TEXT PRIMARY KEY,
  twitch_login TEXT NOT NULL UNIQUE,
  publishing_enabled INTEGER NOT NULL DEFAULT 1 CHECK (publishing_enabled IN (0, 1)),
  created_utc TEXT NOT NULL,
  updated_utc TEXT NOT NULL
);

CREATE TABLE characters (
  character_id TEXT PRIMARY KEY,
  primary_name TEXT,
  server TEXT,
  realm TEXT,
  career_id INTEGER,
  career_name TEXT,
  first_seen_utc TEXT,
  last_seen_utc TEXT,
  archived INTEGER NOT NULL DEFAULT 0 CHECK (archived IN (0, 1))
);

CREATE TABLE observed_keys (
  observed_key TEXT PRIMARY KEY,
  character_id TEXT REFERENCES characters(character_id),
  server TEXT,
  realm TEXT,
  career_id INTEGER,
  name TEXT,
  first_session_id TEXT,
  last_session_id TEXT,
  first_seen_utc TEXT,
  last_seen_utc TEXT,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'deleted')),
  merge_confidence TEXT
);
-- Keys of one character (merges, roster, projections).
CREATE INDEX observed_keys_by_character ON observed_keys(character_id, status);

CREATE TABLE channel_characters (
  channel_id TEXT NOT NULL REFERENCES channels(channel_id),
  character_id TEXT NOT NULL REFERENCES characters(character_id),
  public_character_id TEXT NOT NULL,
  approved INTEGER NOT NULL CHECK (approved IN (0, 1)),
  approved_utc TEXT,
  updated_utc TEXT NOT NULL,
  PRIMARY KEY (channel_id, character_id)
);
-- Approvals of one character across channels (merge, deletion checks).
CREATE INDEX channel_characters_by_character ON channel_characters(character_id, approved);

CREATE TABLE publish_category_settings (
  setting_id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL REFERENCES channels(channel_id),
  character_id TEXT REFERENCES characters(character_id),
  category TEXT NOT NULL,
  is_public INTEGER NOT NULL CHECK (is_public IN (0, 1)),
  updated_utc TEXT NOT NULL
);
-- One baseline (no character) and one exception per character for each channel and category. A
-- NULL would make every baseline row distinct, so the index maps it to a value of its own; an
-- insert without a conflict target then turns either kind of collision into an update.
CREATE UNIQUE INDEX publish_category_settings_unique
  ON publish_category_settings(channel_id, IFNULL(character_id, ''), category);

CREATE TABLE addon_sessions (
  session_id TEXT PRIMARY KEY,
  server TEXT,
  first_seen_utc TEXT,
  last_seen_utc TEXT,
  first_sequence INTEGER,
  last_sequence INTEGER,
  active_observed_key TEXT,
  is_live INTEGER NOT NULL CHECK (is_live IN (0, 1))
);
-- The live session seen last (publish source).
CREATE INDEX addon_sessions_live ON addon_sessions(is_live, last_seen_utc);

CREATE TABLE addon_observations (
  observation_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES addon_sessions(session_id),
  sequence INTEGER NOT NULL CHECK (sequence > 0),
  observed_key TEXT,
  record_type TEXT NOT NULL,
  snapshot_reason TEXT,
  content_hash TEXT,
  observed_utc TEXT NOT NULL,
  raw_json TEXT NOT NULL,
  UNIQUE (session_id, sequence)
);
-- A key's observations in time order (roster fallback, retention groups).
CREATE INDEX addon_observations_by_key ON addon_observations(observed_key, observed_utc);

CREATE TABLE current_character_state (
  character_id TEXT PRIMARY KEY REFERENCES characters(character_id),
  active_session_id TEXT,
  latest_observation_id TEXT REFERENCES addon_observations(observation_id),
  last_seen_utc TEXT,
  materialized_json TEXT,
  updated_utc TEXT
);
-- Retention must not drop an observation a current state still names.
CREATE INDEX current_character_state_by_observation ON current_character_state(latest_observation_id);

CREATE TABLE public_state_snapshots (
  public_state_id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL REFERENCES channels(channel_id),
  character_id TEXT REFERENCES characters(character_id),
  generated_utc TEXT,
  expires_utc TEXT,
  source_observation_id TEXT REFERENCES addon_observations(observation_id),
  content_hash TEXT,
  public_state_json TEXT NOT NULL
);
CREATE INDEX public_state_snapshots_by_channel ON public_state_snapshots(channel_id, generated_utc);
CREATE INDEX public_state_snapshots_by_observation ON public_state_snapshots(source_observation_id);

CREATE TABLE publish_events (
  publish_event_id TEXT PRIMARY KEY,
  public_state_id TEXT REFERENCES public_state_snapshots(public_state_id),
  channel_id TEXT NOT NULL REFERENCES channels(channel_id),
  action TEXT NOT NULL,
  relay_url TEXT,
  ok INTEGER NOT NULL CHECK (ok IN (0, 1)),
  response_json TEXT,
  error TEXT,
  created_utc TEXT NOT NULL
);
CREATE INDEX publish_events_by_channel ON publish_events(channel_id, created_utc);
CREATE INDEX publish_events_by_time ON publish_events(created_utc);
CREATE INDEX publish_events_by_state ON publish_events(public_state_id);

CREATE TABLE operator_events (
  operator_event_id TEXT PRIMARY KEY,
  channel_id TEXT REFERENCES channels(channel_id),
  character_id TEXT REFERENCES characters(character_id),
  event_type TEXT NOT NULL,
  event_json TEXT NOT NULL,
  created_utc TEXT NOT NULL
);
CREATE INDEX operator_events_by_channel ON operator_events(event_type, channel_id, created_utc);
CREATE INDEX operator_events_by_character ON operator_events(event_type, character_id, created_utc);

PRAGMA user_version = 1;
