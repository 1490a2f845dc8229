// Returns 0 at each call and touches no state at all.
int engine_runtime_placeholder() { return 0; }
