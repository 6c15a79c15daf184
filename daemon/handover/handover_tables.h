#pragma once

// The daemon's consent and general tables as a handover carries them: copies
// taken on the loop thread, from which the HBTC and HBTG blobs are written.

#include "handover/host_tables/consent_blob.h"
#include "handover/host_tables/general_blob.h"

namespace talvenrik {

class Daemon;

// The host's decision table, grants, questions, sync resume entries, consent
// entries, question counter and token flags. Grants come in key order, so
// that two copies of one table write the same bytes.
[[nodiscard]] ConsentTables copyConsentTables(const Daemon& daemon);

// The host's settings, texts, default size, event log ring, attention inbox
// with the state of its file, and the loop's bookkeeping.
[[nodiscard]] GeneralTables copyGeneralTables(const Daemon& daemon);

}  // namespace talvenrik
