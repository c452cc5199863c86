// Keeps the fixture library non-empty while a folder has no fixtures yet.
