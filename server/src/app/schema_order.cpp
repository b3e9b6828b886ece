// The one recorded order of every domain's schema steps. A database's version
// is the number of the last step it has; steps of one version run together in
// one transaction, in the order listed. Append new steps at the end; never
// reorder or edit a step that has shipped.
#include "account/device_schema.h"
#include "account/preference_schema.h"
#include "auth/credential_schema.h"
#include "builds/build_schema.h"
#include "connectors/connection_schema.h"
#include "conversations/thread_schema.h"
#include "feedback/feedback_schema.h"
#include "memory/memory_schema.h"
#include "notifications/notification_schema.h"
#include "providers/model_key_schema.h"
#include "rules/rule_schema.h"
#include "runs/run_schema.h"
#include "storage/migrations.h"
#include "usage/usage_schema.h"

namespace lumenary::server {

const std::vector<SchemaStep>& schemaSteps() {
  static const std::vector<SchemaStep> steps = {
      kCredentialTables,      // 1: users, tokens, auth_codes
      kThreadTables,          // 1: threads
      kRunTables,             // 1: runs, run_events
      kPreferenceTables,      // 2: preferences
      kMemorySessionTables,   // 3: memory_sessions, memory_messages
      kEnforcedRuleTables,    // 3: enforced_rules
      kConnectionTables,      // 4: connections, connector_authorisations
      kFeedbackTables,        // 4: feedback
      kMinedRuleTables,       // 5: mined_rules, rule_mining
      kModelKeyTables,        // 6: model_keys, model_sources
      kUsageTables,           // 6: usage_records
      kDeviceTables,          // 7: devices
      kBuildTables,           // 8: builds, build_events
      kNotificationTables,    // 8: notifications
      kMemoryConceptTables,   // 9: memory_concepts
      kMemoryMessageOffsets,  // 10: memory_messages.source_offset
  };
  return steps;
}

}  // namespace lumenary::server
