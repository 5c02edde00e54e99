#pragma once
// The composition root: fills the job catalogue and hands each feature the calls it makes
// into other features. main() runs it first; tests that drive whole cycles run it too.
namespace agent::agent_service {

// Fills foundation::job_catalogue() in registration order, replacing what it held.
void fill_job_catalogue();
// Hands every feature the calls it makes into other features (the refresh cycle's hooks, the
// deployment cycle's, the store's metering hook).
void set_feature_hooks();
// Both of the above; safe to call more than once.
void wire_agent();

}  // namespace agent::agent_service
