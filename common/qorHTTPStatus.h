#pragma once
// The reason phrase of an HTTP status, for the status lines and pages the
// system's own servers write.

// "" for a status the table does not name.
const char* qorHTTPReasonPhrase(int Status);
